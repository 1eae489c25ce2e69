// Main window: the recent connections popover's elements: tiles, notice, rename field and clicks.
(function () {
  "use strict";

  const Module = typeof require === "function" ? require("../kit/module.js") : window.KavludModule;

  // page: the helpers of views.js.
  function create(page) {
    const { win, doc, els, show, svgElement } = page;

    const icon = (kind) => {
      const svg = svgElement("svg", { class: "icon icon-small", viewBox: "0 0 16 16", "aria-hidden": "true" });
      const paths = {
        rename: ["M3 13l1-3.5 6.5-6.5 2.5 2.5L6.5 12z", "M9.5 4l2.5 2.5"],
        remove: ["M4.5 4.5l7 7", "M11.5 4.5l-7 7"],
        wake: ["M8 2.5v5", "M4.8 4.6a4.5 4.5 0 1 0 6.4 0"],
      };
      for (const d of paths[kind]) svg.appendChild(svgElement("path", { d }));
      return svg;
    };

    const tileButton = (className, kind, title, label, id) => {
      const button = doc.createElement("button");
      button.type = "button";
      button.className = className;
      button.title = title;
      button.setAttribute("aria-label", label);
      button.dataset.kavludId = id;
      button.appendChild(icon(kind));
      return button;
    };

    // tile: { id, shownId, title, thumbnail, status: { word, kind }, wake: null | { waking, title, label }, name }.
    const buildTile = (model) => {
      const tile = doc.createElement("div");
      tile.className = "recent-tile";
      tile.dataset.kavludId = model.id;
      tile.setAttribute("role", "button");
      tile.tabIndex = 0;
      tile.title = model.title;
      tile.setAttribute("aria-label", "Connect to " + model.shownId);
      if (model.thumbnail) {
        tile.style.backgroundImage = 'linear-gradient(rgba(20, 18, 28, 0.22), rgba(20, 18, 28, 0.55)), url("' + model.thumbnail + '")';
      }
      const status = doc.createElement("span");
      status.className = "recent-tile-status " + model.status.kind;
      status.textContent = model.status.word;
      status.title = model.status.word;
      tile.appendChild(status);
      tile.appendChild(tileButton("recent-tile-rename", "rename", "Rename", "Rename " + model.shownId, model.id));
      tile.appendChild(tileButton("recent-tile-remove", "remove", "Remove", "Remove " + model.shownId + " from recent connections", model.id));
      if (model.wake) {
        const wake = tileButton("recent-tile-wake" + (model.wake.waking ? " is-waking" : ""), "wake", model.wake.title, model.wake.label, model.id);
        wake.disabled = model.wake.waking;
        tile.appendChild(wake);
      }
      const idEl = doc.createElement("span");
      idEl.className = "recent-tile-id";
      idEl.textContent = model.shownId;
      const nameEl = doc.createElement("span");
      nameEl.className = "recent-tile-name";
      nameEl.textContent = model.name;
      tile.appendChild(idEl);
      tile.appendChild(nameEl);
      return tile;
    };

    const tileOf = (id) => {
      const grid = els["recents-grid"];
      if (!grid) return null;
      for (const tile of grid.querySelectorAll(".recent-tile")) if (tile.dataset.kavludId === id) return tile;
      return null;
    };

    // Under the button, moved in to keep a margin from the window's edges.
    const position = () => {
      const popover = els["recents-popover"];
      const button = els["btn-recents"];
      if (!popover || !button) return;
      popover.style.removeProperty("transform");
      const margin = 12;
      const pop = popover.getBoundingClientRect();
      const btn = button.getBoundingClientRect();
      const width = win.innerWidth || doc.documentElement.clientWidth || 0;
      let shift = btn.right - pop.right;
      if (pop.right + shift > width - margin) shift = width - margin - pop.right;
      if (pop.left + shift < margin) shift = margin - pop.left;
      shift = Math.round(shift);
      if (shift !== 0) popover.style.setProperty("transform", "translateX(" + shift + "px)");
    };

    return {
      isOpen() {
        const popover = els["recents-popover"];
        return Boolean(popover) && !popover.classList.contains("hidden");
      },
      setOpen(open) {
        const popover = els["recents-popover"];
        if (!popover) return;
        popover.classList.toggle("hidden", !open);
        popover.setAttribute("aria-hidden", open ? "false" : "true");
        if (els["btn-recents"]) els["btn-recents"].setAttribute("aria-expanded", open ? "true" : "false");
        if (open) position();
      },
      // No tiles shows the empty text.
      render(tiles) {
        const grid = els["recents-grid"];
        if (grid) grid.replaceChildren();
        show(els["recents-empty"], tiles.length === 0);
        show(grid, tiles.length > 0);
        if (grid) for (const model of tiles) grid.appendChild(buildTile(model));
      },
      // Shows a notice above the grid; the answer removes it.
      showNotice(text, error) {
        const grid = els["recents-grid"];
        const popover = els["recents-popover"];
        if (!popover) return null;
        let notice = popover.querySelector(".recents-notice");
        if (!notice) {
          notice = doc.createElement("p");
          if (grid && grid.parentNode === popover) popover.insertBefore(notice, grid);
          else popover.appendChild(notice);
        }
        notice.className = "recents-notice" + (error ? " is-error" : "");
        notice.textContent = text;
        const shown = notice;
        return () => {
          if (shown.parentNode) shown.parentNode.removeChild(shown);
        };
      },
      // Puts a name field on the tile; `done(save, typed)` runs once, when
      // Enter, Escape or a blur ends it. False when there is no tile or it
      // is being renamed already.
      beginRename(id, startName, label, done) {
        const tile = tileOf(id);
        if (!tile || tile.dataset.renaming === "1") return false;
        const field = doc.createElement("input");
        field.type = "text";
        field.className = "recent-tile-rename-input";
        field.maxLength = 40;
        field.placeholder = "Connection name";
        field.setAttribute("aria-label", label);
        field.value = startName;
        const hidden = [tile.querySelector(".recent-tile-id"), tile.querySelector(".recent-tile-name")];
        for (const el of hidden) show(el, false);
        tile.dataset.renaming = "1";
        tile.appendChild(field);
        let settled = false;
        const settle = (save) => {
          if (settled) return;
          settled = true;
          delete tile.dataset.renaming;
          const typed = field.value;
          if (field.parentNode) field.parentNode.removeChild(field);
          for (const el of hidden) show(el, true);
          done(save, typed);
        };
        field.addEventListener("keydown", (event) => {
          event.stopPropagation();
          if (event.key === "Enter") {
            event.preventDefault();
            settle(true);
          } else if (event.key === "Escape") {
            event.preventDefault();
            settle(false);
          }
        });
        field.addEventListener("click", (event) => event.stopPropagation());
        field.addEventListener("blur", () => settle(true));
        try {
          field.focus();
          field.select();
        } catch (_) {
          // Focus is a courtesy.
        }
        return true;
      },
      // handlers: { wake(id), rename(id), remove(id), connect(id) }.
      bind(handlers) {
        const grid = els["recents-grid"];
        if (!grid) return;
        grid.addEventListener("click", (event) => {
          const target = event.target && event.target.closest ? event.target : null;
          if (!target) return;
          const tile = target.closest(".recent-tile");
          if (!tile) return;
          const id = tile.dataset.kavludId;
          const button = target.closest("button");
          if (button) {
            event.stopPropagation();
            if (button.disabled) return;
            if (button.classList.contains("recent-tile-wake")) handlers.wake(id);
            else if (button.classList.contains("recent-tile-rename")) handlers.rename(id);
            else if (button.classList.contains("recent-tile-remove")) handlers.remove(id);
            return;
          }
          if (target.closest(".recent-tile-rename-input")) return;
          handlers.connect(id);
        });
        grid.addEventListener("keydown", (event) => {
          if (event.key !== "Enter" && event.key !== " ") return;
          const tile = event.target;
          if (!tile || !tile.classList || !tile.classList.contains("recent-tile")) return;
          event.preventDefault();
          handlers.connect(tile.dataset.kavludId);
        });
      },
    };
  }

  const exported = { create };
  Module.publish(typeof module === "object" ? module : null, exported, (win) => {
    win.KavludMain.recentsView = exported;
  });
})();

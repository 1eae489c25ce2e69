// Main window: the update hint in the footer, the offer dialog and the progress dialog.
(function () {
  "use strict";

  const Module = typeof require === "function" ? require("../kit/module.js") : window.KavludModule;

  // The update hint in the footer, the offer dialog and the progress dialog.
  // page: the helpers of views.js.
  function create(page) {
    const { doc, els, show } = page;
    let installHandler = () => {};

    // The hint beside the version, made on first use.
    const footer = () => {
      let sep = doc.getElementById("footer-update-sep");
      let button = doc.getElementById("footer-update");
      if (!sep || !button) {
        const version = els["footer-version"];
        const anchor = version && version.parentElement && version.parentElement.classList.contains("footer-version") ? version.parentElement : version;
        if (!anchor || !anchor.parentNode) return { sep: null, button: null };
        sep = doc.createElement("span");
        sep.id = "footer-update-sep";
        sep.className = "footer-sep footer-update-sep hidden";
        sep.setAttribute("aria-hidden", "true");
        sep.textContent = "\u2192";
        button = doc.createElement("button");
        button.type = "button";
        button.id = "footer-update";
        button.className = "footer-update hidden";
        button.textContent = "update available";
        const made = button;
        made.addEventListener("click", (event) => {
          event.preventDefault();
          const wanted = made.dataset.version;
          if (wanted) installHandler(wanted);
        });
        anchor.parentNode.insertBefore(button, anchor.nextSibling);
        anchor.parentNode.insertBefore(sep, button);
      }
      return { sep, button };
    };

    const openDialog = (dialog) => {
      if (typeof dialog.showModal === "function") {
        try {
          dialog.showModal();
          return;
        } catch (_) {
          // Falls back to the attribute below.
        }
      }
      dialog.setAttribute("open", "");
    };

    const closeDialog = (dialog) => {
      if (!dialog) return;
      if (typeof dialog.close === "function") {
        try {
          dialog.close();
        } catch (_) {
          // Removed below anyway.
        }
      }
      dialog.removeAttribute("open");
      if (dialog.parentNode) dialog.parentNode.removeChild(dialog);
    };

    const dialogButton = (text, className, onClick) => {
      const button = doc.createElement("button");
      button.type = "button";
      if (className) button.className = className;
      button.textContent = text;
      button.addEventListener("click", (event) => {
        event.preventDefault();
        onClick();
      });
      return button;
    };

    const focus = (el) => {
      try {
        el.focus();
      } catch (_) {
        // Focus is a courtesy.
      }
    };

    // A modal dialog with a title and the given children, on the page.
    const dialogOf = (id, titleId, titleText, children) => {
      const dialog = doc.createElement("dialog");
      dialog.id = id;
      dialog.className = "app-update-dialog";
      dialog.setAttribute("aria-modal", "true");
      dialog.setAttribute("aria-labelledby", titleId);
      const title = doc.createElement("h2");
      title.id = titleId;
      title.textContent = titleText;
      dialog.appendChild(title);
      for (const child of children) dialog.appendChild(child);
      return dialog;
    };

    return {
      onFooterInstall(handler) {
        installHandler = handler;
      },
      hasFooter() {
        return Boolean(footer().button);
      },
      hideFooterHint() {
        const { sep, button } = footer();
        show(sep, false);
        show(button, false);
      },
      showFooterHint(version, text, title) {
        const { sep, button } = footer();
        if (!button) return;
        if (version) button.dataset.version = version;
        else delete button.dataset.version;
        button.textContent = text;
        button.title = title;
        show(sep, true);
        show(button, true);
      },
      setFooterBusy(busy) {
        const { button } = footer();
        if (button) button.disabled = busy;
      },
      overlayShown() {
        for (const overlay of doc.querySelectorAll(".overlay")) if (!overlay.classList.contains("hidden")) return true;
        return false;
      },
      otherDialogOpen() {
        for (const dialog of doc.querySelectorAll("dialog[open]")) if (dialog.id !== "app-update-offer") return true;
        return false;
      },
      offerShown() {
        return Boolean(doc.getElementById("app-update-offer"));
      },
      // actions: { later, update, cancel }; the update button takes the focus.
      openOffer(message, actions) {
        const text = doc.createElement("p");
        text.textContent = message;
        const row = doc.createElement("div");
        row.className = "app-update-actions";
        const later = dialogButton("Later", "ghost-btn", actions.later);
        const update = dialogButton("Update", "app-update-primary", actions.update);
        row.appendChild(later);
        row.appendChild(update);
        const dialog = dialogOf("app-update-offer", "app-update-offer-title", "Update available", [text, row]);
        dialog.addEventListener("cancel", (event) => {
          event.preventDefault();
          actions.cancel();
        });
        doc.body.appendChild(dialog);
        openDialog(dialog);
        focus(update);
      },
      closeOffer() {
        closeDialog(doc.getElementById("app-update-offer"));
      },
      // The progress dialog, in place of an earlier one; Escape closes it
      // only while `busy()` is false.
      openProgress(titleText, busy) {
        closeDialog(doc.getElementById("app-update-dialog"));
        const status = doc.createElement("p");
        status.className = "app-update-status";
        status.setAttribute("role", "status");
        status.setAttribute("aria-live", "polite");
        status.textContent = "Checking for updates\u2026";
        const bar = doc.createElement("progress");
        bar.className = "app-update-progress";
        bar.max = 100;
        bar.setAttribute("aria-label", "Downloading update");
        const note = doc.createElement("p");
        note.className = "hint";
        note.textContent = "Kavlud will restart after installation. Your operating system may ask for administrator permission.";
        const row = doc.createElement("div");
        row.className = "app-update-actions";
        let dialog = null;
        const close = dialogButton("Close", "ghost-btn hidden", () => closeDialog(dialog));
        row.appendChild(close);
        dialog = dialogOf("app-update-dialog", "app-update-title", titleText, [status, bar, note, row]);
        dialog.addEventListener("cancel", (event) => {
          if (busy()) event.preventDefault();
        });
        doc.body.appendChild(dialog);
        openDialog(dialog);
        return {
          // A null percent shows a bar that only moves.
          setProgress(percent, text) {
            if (percent === null) bar.removeAttribute("value");
            else bar.value = percent;
            status.textContent = text;
          },
          setStatus(text) {
            status.textContent = text;
          },
          fail(text) {
            show(bar, false);
            status.textContent = text;
            show(close, true);
            focus(close);
          },
        };
      },
    };
  }

  const exported = { create };
  Module.publish(typeof module === "object" ? module : null, exported, (win) => {
    win.KavludMain.updatesView = exported;
  });
})();

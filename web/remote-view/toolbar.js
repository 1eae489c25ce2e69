// The remote-view page's tool bar: its actions, the chord menu, the tooltips and the screen mode.
//
// install(ctx) defines them over the page's shared context and answers
// the functions the other parts call through it.
(function () {
  "use strict";

  const Module = typeof require === "function" ? require("../kit/module.js") : window.KavludModule;
  const Common = typeof require === "function" ? require("./common.js") : window.KavludRemoteViewParts.common;
  const { DEFAULT_CHROME_OFFSET, ZOOM_STEP, errorText } = Common;

  function install(ctx) {
    const { doc, limits, clock, raf, $, page, screen, timers, currentWindow, call, emitApp } = ctx;

    // ---- Tooltips ----

    function hideToolbarTooltips() {
      const toolbar = $("remote-desktop-toolbar");
      if (!toolbar || page.tooltipsHidden) return;
      page.tooltipsHidden = true;
      for (const node of toolbar.querySelectorAll("[title]")) {
        node.setAttribute("data-kavlud-tooltip-title", node.getAttribute("title"));
        node.removeAttribute("title");
      }
    }

    function restoreToolbarTooltips() {
      const toolbar = $("remote-desktop-toolbar");
      if (!toolbar || !page.tooltipsHidden) return;
      page.tooltipsHidden = false;
      for (const node of toolbar.querySelectorAll("[data-kavlud-tooltip-title]")) {
        node.setAttribute("title", node.getAttribute("data-kavlud-tooltip-title"));
        node.removeAttribute("data-kavlud-tooltip-title");
      }
    }

    // ---- Screen mode ----

    function closeMenus() {
      const menu = $("menu-remote-special");
      const button = $("btn-remote-special");
      if (menu) menu.hidden = true;
      if (button) button.setAttribute("aria-expanded", "false");
      page.menuOpen = false;
    }

    function applyScreenChrome(on) {
      ctx.dismissToast();
      if (doc.body) doc.body.classList.toggle("is-remote-screen", on);
      const button = $("btn-remote-screen");
      if (button) {
        button.setAttribute("aria-pressed", on ? "true" : "false");
        button.classList.toggle("is-active", on);
      }
      closeMenus();
      const tab = ctx.activeTab();
      if (tab) ctx.applyViewState(tab, tab.viewState);
      ctx.scheduleBoundsSync();
    }

    function nextAnimationFrame() {
      return new Promise((resolve) => raf(() => resolve()));
    }

    async function reconcileScreenMode() {
      if (screen.changing) return;
      while (screen.desired !== screen.active) {
        const target = screen.desired;
        const previous = screen.active;
        screen.changing = true;
        applyScreenChrome(target);
        try {
          await call("set_remote_screen_mode", { enabled: target });
          screen.active = target;
          await nextAnimationFrame();
          const tab = ctx.activeTab();
          if (tab) ctx.applyViewState(tab, tab.viewState);
          ctx.syncNativeVideoBounds();
          if (target) ctx.showToast("Press F11 or Fn + F11 to return", "screen-hint");
        } catch (error) {
          screen.active = previous;
          screen.desired = previous;
          applyScreenChrome(previous);
          ctx.showToast(errorText(error) || "Could not change screen mode");
        } finally {
          screen.changing = false;
        }
      }
    }

    function setScreenMode(on) {
      screen.desired = on;
      reconcileScreenMode();
    }

    // The window left full screen by other means: only the page follows.
    function leaveScreenModeInPage() {
      const was = screen.active || screen.desired;
      screen.active = false;
      screen.desired = false;
      if (was || (doc.body && doc.body.classList.contains("is-remote-screen"))) applyScreenChrome(false);
    }

    function scheduleFullscreenCheck() {
      if (!(screen.active || screen.desired)) return;
      if (timers.fullscreen !== null) clock.clearTimeout(timers.fullscreen);
      timers.fullscreen = clock.setTimeout(async () => {
        timers.fullscreen = null;
        if (screen.changing) {
          scheduleFullscreenCheck();
          return;
        }
        if (!screen.active) return;
        const current = currentWindow();
        if (!current || typeof current.isFullscreen !== "function") return;
        let full;
        try {
          full = await current.isFullscreen();
        } catch (_) {
          return;
        }
        if (full === false && screen.active && !screen.changing) leaveScreenModeInPage();
      }, limits.FULLSCREEN_CHECK_MS);
    }

    function isF11(event) {
      return event.key === "F11" || event.code === "F11";
    }

    // ---- Tool bar actions ----

    async function takeScreenshot() {
      try {
        let path;
        if (page.nativeVideo) {
          path = await call("capture_native_screenshot");
        } else {
          const tab = ctx.activeTab();
          const canvas = tab ? tab.dom.canvas : null;
          if (!canvas || canvas.hidden) {
            ctx.showToast("No image is available for a screenshot");
            return;
          }
          const blob = await new Promise((resolve) => {
            try {
              canvas.toBlob(resolve, "image/png");
            } catch (_) {
              resolve(null);
            }
          });
          if (!blob) {
            ctx.showToast("Could not create a screenshot");
            return;
          }
          const bytes = new Uint8Array(await blob.arrayBuffer());
          path = await call("save_screenshot_png", { data: Array.from(bytes) });
        }
        ctx.showToast("Screenshot saved: " + path);
      } catch (error) {
        ctx.showToast(errorText(error) || "Could not save the screenshot");
      }
    }

    async function openFiles() {
      const tab = ctx.activeTab();
      if (!tab) return;
      try {
        await call("open_file_transfer_window", { sessionId: tab.id });
      } catch (error) {
        ctx.showToast(errorText(error) || "Could not open file transfer");
      }
    }

    function placeChordMenu() {
      const menu = $("menu-remote-special");
      const button = $("btn-remote-special");
      if (!menu || !button) return null;
      const anchor = button.getBoundingClientRect();
      menu.style.position = "fixed";
      menu.style.zIndex = "1000";
      menu.style.top = Math.round(anchor.bottom + 4) + "px";
      menu.style.left = Math.max(0, Math.round(anchor.right - menu.offsetWidth)) + "px";
      return menu;
    }

    function measureChordMenu() {
      const menu = $("menu-remote-special");
      if (!menu) return { x: 0, y: 0, right: 0 };
      menu.style.visibility = "hidden";
      menu.hidden = false;
      placeChordMenu();
      const rect = menu.getBoundingClientRect();
      menu.hidden = true;
      menu.style.visibility = "";
      return { x: Math.round(rect.left), y: Math.round(rect.top), right: Math.round(rect.right) };
    }

    function chromeOffset() {
      const strip = ctx.rectOf($("remote-tabs"));
      if (strip) return Math.max(1, Math.round(strip.height));
      const toolbar = ctx.rectOf($("remote-desktop-toolbar"));
      if (toolbar) return Math.max(1, Math.round(toolbar.height));
      return DEFAULT_CHROME_OFFSET;
    }

    function openChordMenu() {
      const menu = placeChordMenu();
      if (!menu) return;
      menu.hidden = false;
      placeChordMenu();
      const button = $("btn-remote-special");
      if (button) button.setAttribute("aria-expanded", "true");
      page.menuOpen = true;
    }

    async function onSpecialKeys() {
      if (page.menuOpen) {
        closeMenus();
        return;
      }
      if (page.nativeVideo) {
        const rect = measureChordMenu();
        try {
          const shown = await call("show_remote_chord_menu", {
            x: rect.x,
            y: rect.y,
            right: rect.right,
            chromeOffset: chromeOffset(),
          });
          if (shown === true) {
            ctx.showToast("Sent to the remote computer");
            return;
          }
        } catch (_) {
          // The page's own menu below.
        }
      }
      openChordMenu();
    }

    function newConnection() {
      call("focus_main_window").catch(() => emitApp("remote-view-new-tab", {}));
    }

    function setUpToolbar() {
      const bind = (id, handler) => {
        const node = $(id);
        if (node) node.addEventListener("click", handler);
      };
      bind("btn-remote-tab-add", newConnection);
      bind("btn-remote-screen", () => setScreenMode(true));
      bind("btn-remote-view-fit", () => {
        const tab = ctx.activeTab();
        if (tab) ctx.applyViewState(tab, { mode: "fit", zoom: 1, panX: 0, panY: 0 });
      });
      bind("btn-remote-view-manual", () => {
        const tab = ctx.activeTab();
        if (tab) ctx.applyViewState(tab, Object.assign({}, ctx.effectiveView(tab.viewState), { mode: "manual" }));
      });
      bind("btn-remote-zoom-out", () => ctx.zoomBy(-ZOOM_STEP));
      bind("btn-remote-zoom-in", () => ctx.zoomBy(ZOOM_STEP));
      bind("btn-remote-zoom-reset", () => {
        const tab = ctx.activeTab();
        if (tab) ctx.resetView(tab);
      });
      bind("btn-remote-screenshot", takeScreenshot);
      bind("btn-remote-files", openFiles);
      bind("btn-remote-special", onSpecialKeys);
      bind("btn-remote-disconnect", ctx.disconnect);
      const menu = $("menu-remote-special");
      if (menu) {
        menu.addEventListener("click", (event) => {
          const item = event.target && event.target.closest ? event.target.closest("[data-chord]") : null;
          if (!item) return;
          closeMenus();
          ctx.sendChord(item.getAttribute("data-chord"));
        });
      }
      const toolbar = $("remote-desktop-toolbar");
      if (toolbar) toolbar.addEventListener("pointerenter", restoreToolbarTooltips);
      ctx.updateZoomToolbar(null);
    }

    return { hideToolbarTooltips, closeMenus, setScreenMode, leaveScreenModeInPage, scheduleFullscreenCheck, isF11,
      setUpToolbar };
  }

  Module.publish(typeof module === "object" ? module : null, { install }, (win) => {
    win.KavludRemoteViewParts = win.KavludRemoteViewParts || {};
    win.KavludRemoteViewParts['toolbar'] = { install };
  });
})();

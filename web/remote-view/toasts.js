// The remote-view page's toasts: a short message over the picture, in the native view or in the page.
//
// install(ctx) defines them over the page's shared context and answers
// the functions the other parts call through it.
(function () {
  "use strict";

  const Module = typeof require === "function" ? require("../kit/module.js") : window.KavludModule;
  const Common = typeof require === "function" ? require("./common.js") : window.KavludRemoteViewParts.common;
  const { noop } = Common;

  function install(ctx) {
    const { doc, limits, clock, toast, translateError, call } = ctx;

    // ---- Toasts ----

    function domToast() {
      let node = doc.querySelector(".remote-desktop-toast");
      if (!node && doc.body) {
        node = ctx.element("div", "remote-desktop-toast");
        node.setAttribute("role", "status");
        doc.body.append(node);
      }
      return node;
    }

    function hideDomToast() {
      if (toast.domTimer !== null) clock.clearTimeout(toast.domTimer);
      toast.domTimer = null;
      const node = doc.querySelector(".remote-desktop-toast");
      if (node) node.classList.remove("is-visible", "is-screen-hint");
    }

    function showDomToast(text, hint, ms) {
      const node = domToast();
      if (!node) return;
      node.textContent = text;
      node.classList.toggle("is-screen-hint", hint);
      node.classList.add("is-visible");
      if (toast.domTimer !== null) clock.clearTimeout(toast.domTimer);
      toast.domTimer = clock.setTimeout(hideDomToast, ms);
    }

    function presentToast() {
      const generation = toast.generation;
      const remaining = toast.firstDeadline - clock.now();
      if (!toast.message || remaining <= 0) {
        dismissToast();
        return;
      }
      const text = translateError(toast.message);
      const hint = toast.variant === "screen-hint";
      if (toast.timer !== null) clock.clearTimeout(toast.timer);
      toast.timer = clock.setTimeout(() => {
        if (toast.generation === generation) dismissToast();
      }, remaining);
      hideDomToast();
      call("set_remote_toast", { message: text, screenHint: hint }).catch(() => {
        if (toast.generation !== generation) return;
        const left = toast.firstDeadline - clock.now();
        if (left > 0) showDomToast(text, hint, left);
      });
    }

    function showToast(message, variant) {
      if (!message) return;
      toast.generation += 1;
      toast.message = String(message);
      toast.variant = variant || null;
      toast.firstDeadline = clock.now() + limits.TOAST_MS;
      presentToast();
    }

    function dismissToast() {
      const hadToast = toast.message !== null;
      toast.generation += 1;
      toast.message = null;
      if (toast.timer !== null) clock.clearTimeout(toast.timer);
      toast.timer = null;
      hideDomToast();
      if (hadToast) call("set_remote_toast", { message: null, screenHint: false }).catch(noop);
    }

    return { presentToast, showToast, dismissToast };
  }

  Module.publish(typeof module === "object" ? module : null, { install }, (win) => {
    win.KavludRemoteViewParts = win.KavludRemoteViewParts || {};
    win.KavludRemoteViewParts['toasts'] = { install };
  });
})();

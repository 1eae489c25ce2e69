// The pages' localisation runtime: publishes KavludI18n.
//
// Pages are written with English catalogue keys as their texts. This script
// translates them in place by matching the texts that stand in the page (no
// markup attribute names a key), keeps translating nodes that appear or
// change later, maps texts from the back end (in any of the five languages,
// or in an older wording listed as an alias) back to catalogue keys, and
// keeps the language in step with the back end and the agent's other windows.
//
// It needs "i18n-messages.js" (window.KavludMessages and
// window.KavludMessageAliases, generated from web/locales) to run first.
// Under node it runs nothing and exports its parts for the tests.
"use strict";

(function () {
  const Module = typeof require === "function" ? require("./kit/module.js") : window.KavludModule;
  const Bridge = Module.kit("bridge");

  const STORAGE_KEY = "kavlud.language";
  const DOCUMENT_TAGS = { en: "en", sr: "sr-Latn", ms: "ms", id: "id", th: "th" };
  const COMMAND_TIMEOUT_MS = 8000;

  // User data and raw diagnostics (names, paths, IDs, codes): never
  // translated, even when they equal a key.
  const USER_CONTENT = [
    '[translate="no"]', "script", "style", "code", "pre", "#kavlud-id", "#pairing-code",
    "#incoming-pairing-code", ".session-sas-code", ".pairing-value", ".recent-tile-name", ".recent-tile-id",
    ".ft-entry-name", ".file-transfer-name", ".ft-pane-path", ".remote-tab-label:not([data-i18n-default])",
    ".session-viewer-name", ".session-connection-name", ".connection-trace-detail",
  ].join(", ");
  const PROTECTED_TEXT = USER_CONTENT + ", textarea, input, #language-select";
  const ATTRIBUTES = ["title", "aria-label", "placeholder", "data-kavlud-tooltip", "data-kavlud-tooltip-title"];
  const TITLE_KEPT = ".recent-tile, .ft-pane-path";
  const NESTED_PARAMETERS = ["details", "display", "permission"];
  const SEPARATORS = [" · ", ", "];
  const MAX_FORMAT_DEPTH = 3;

  const PLACEHOLDER = /\{([A-Za-z][A-Za-z0-9_]*)\}|:([A-Za-z][A-Za-z0-9_]*)|%s/g;

  const hasOwn = (object, key) => object != null && Object.prototype.hasOwnProperty.call(object, key);

  function normaliseText(text) {
    return String(text).replace(/\s+/g, " ").trim();
  }

  function simplifyText(normalised) {
    return normalised.replace(/(?:\.{1,3}|…|!)$/, "").toLowerCase();
  }

  // Every character that means something in a regular expression, escaped,
  // so a catalogue text matches only itself.
  // A single line that reads as a sentence (a capital first, words, a full
  // stop or ! ? at the end) with none of the marks of code, paths or
  // addresses: what the back end writes for the user, not a diagnostic.
  function isUserSentence(text) {
    if (typeof text !== "string" || text.length > 500) return false;
    if (/[\n\r]/.test(text) || !/^\p{Lu}.* \S.*[.!?]$/u.test(text)) return false;
    return !/[{}<>\[\]=_\\|`]|::|\/\/|\b\d{1,3}(\.\d{1,3}){3}\b|\(os error/.test(text);
  }

  function escapeRegExp(text) {
    return text.replace(/[.*+?^${}()|[\]\\/-]/g, "\\$&");
  }

  // The placeholders of `text` in order: { token, name } with "%s" named
  // "arg" and its position among the "%s" of the text.
  function placeholdersOf(text) {
    const out = [];
    let positional = 0;
    for (const match of String(text).matchAll(PLACEHOLDER)) {
      const name = match[1] || match[2] || "arg" + positional++;
      out.push({ token: match[0], name, index: match.index });
    }
    return out;
  }

  function buildPattern(key, text, language) {
    const placeholders = placeholdersOf(text);
    let source = "^";
    let at = 0;
    for (const placeholder of placeholders) {
      source += escapeRegExp(text.slice(at, placeholder.index)) + "(.+?)";
      at = placeholder.index + placeholder.token.length;
    }
    source += escapeRegExp(text.slice(at)) + "$";
    return {
      key,
      names: placeholders.map((p) => p.name),
      expression: new RegExp(source),
      language,
      specificity: text.replace(/\{[A-Za-z][A-Za-z0-9_]*\}/g, "").length,
    };
  }

  // The lookup structures, built once: exact texts (normalised and
  // simplified) to keys, and the texts with placeholders as patterns, most
  // specific first.
  function buildIndexes(messages, aliases) {
    if (!messages || typeof messages !== "object" || !messages.en || typeof messages.en !== "object") {
      throw new Error("Kavlud language catalogs are missing");
    }
    const supported = Object.keys(messages);
    const exact = new Map();
    const patterns = [];
    for (const language of supported) {
      const catalogue = messages[language] || {};
      for (const key of Object.keys(catalogue)) {
        const text = String(catalogue[key]);
        if (placeholdersOf(key).length === 0) {
          const normalised = normaliseText(text);
          exact.set(normalised, key);
          const simplified = simplifyText(normalised);
          if (!exact.has(simplified)) exact.set(simplified, key);
        } else {
          patterns.push(buildPattern(key, text, language));
        }
      }
    }
    for (const source of Object.keys(aliases || {})) {
      // An alias whose text is itself a key is not in force: the key wins.
      if (hasOwn(messages.en, source)) continue;
      const normalised = normaliseText(source);
      exact.set(normalised, aliases[source]);
      exact.set(simplifyText(normalised), aliases[source]);
    }
    patterns.sort((a, b) => b.specificity - a.specificity);
    return { supported, exact, patterns };
  }

  // The runtime of one page. `win` is the page's window (absent in node's
  // pure tests, where only the text functions are used).
  function createRuntime(options) {
    const win = options.window || null;
    const doc = win ? win.document : null;
    const messages = options.messages;
    const aliases = options.aliases || {};
    const { supported, exact, patterns } = buildIndexes(messages, aliases);
    const records = new WeakMap();
    const state = { language: "en", saving: false, revision: 0 };

    function storage() {
      try {
        return win ? win.localStorage : null;
      } catch (_) {
        return null;
      }
    }

    function storedLanguage() {
      try {
        const store = storage();
        const value = store ? store.getItem(STORAGE_KEY) : null;
        return supported.includes(value) ? value : "en";
      } catch (_) {
        return "en";
      }
    }

    function t(key, parameters) {
      const params = parameters || {};
      const current = messages[state.language];
      let text;
      if (hasOwn(current, key)) text = current[key];
      else if (hasOwn(messages.en, key)) text = messages.en[key];
      else text = key;
      let positional = 0;
      // A function replacement, so "$" in a value stays literal.
      return String(text).replace(PLACEHOLDER, (token, brace, colon) => {
        const name = brace || colon || "arg" + positional++;
        const value = hasOwn(params, name) ? params[name] : undefined;
        return value === null || value === undefined ? token : String(value);
      });
    }

    function resolve(source) {
      const normalised = normaliseText(source == null ? "" : source);
      const key = exact.get(normalised) ?? exact.get(simplifyText(normalised));
      if (key !== undefined) return { key, params: {} };
      for (const pattern of patterns) {
        const match = pattern.expression.exec(normalised);
        if (!match) continue;
        const params = {};
        pattern.names.forEach((name, i) => {
          params[name] = match[i + 1];
        });
        return { key: pattern.key, params };
      }
      return null;
    }

    function format(source, depth) {
      const level = depth || 0;
      if (source === null || source === undefined) return "";
      const text = String(source);
      if (level > MAX_FORMAT_DEPTH) return text;
      const message = resolve(text);
      if (message) {
        const params = Object.assign({}, message.params);
        for (const name of NESTED_PARAMETERS) {
          if (hasOwn(params, name) && params[name] !== "") params[name] = format(params[name], level + 1);
        }
        return t(message.key, params);
      }
      for (const separator of SEPARATORS) {
        if (text.includes(separator)) {
          return text
            .split(separator)
            .map((part) => format(part, level + 1))
            .join(separator);
        }
      }
      return text;
    }

    function error(source) {
      let text = "";
      if (source !== null && source !== undefined) {
        text = typeof source === "object" && typeof source.message === "string" ? source.message : String(source);
      }
      text = text.replace(/^error:\s*/i, "").trim();
      if (resolve(text)) return format(text);
      if (win && win.console) win.console.warn("Kavlud operation failed:", text);
      else if (typeof console !== "undefined") console.warn("Kavlud operation failed:", text);
      // A sentence the back end wrote for the user is shown as it is.
      if (isUserSentence(text)) return text;
      return t("The operation could not be completed.");
    }

    // ---- The page ----

    function localiseValue(node, field, current, write) {
      if (current === null || current === undefined || !/\S/.test(current)) return;
      let fields = records.get(node);
      if (!fields) {
        fields = new Map();
        records.set(node, fields);
      }
      const record = fields.get(field);
      const source = record && record.output === current ? record.source : current;
      const leading = source.match(/^\s*/)[0];
      const trailing = source.slice(leading.length).match(/\s*$/)[0];
      const output = leading + format(normaliseText(source)) + trailing;
      fields.set(field, { source, output });
      if (output !== current) write(output);
    }

    function localiseText(node) {
      const parent = node.parentElement;
      if (!parent || parent.closest(PROTECTED_TEXT)) return;
      localiseValue(node, "text", node.data, (output) => {
        node.data = output;
      });
    }

    function localiseAttributes(element) {
      if (element.closest(USER_CONTENT)) return;
      for (const name of ATTRIBUTES) {
        const value = element.getAttribute(name);
        if (!value) continue;
        if (name === "title" && element.matches(TITLE_KEPT)) continue;
        localiseValue(element, name, value, (output) => element.setAttribute(name, output));
      }
    }

    function render(root) {
      const target = root === undefined ? (doc ? doc.body : null) : root;
      if (!target || !doc) return;
      const view = doc.defaultView;
      if (target.nodeType === view.Node.TEXT_NODE) {
        localiseText(target);
        return;
      }
      if (target.nodeType !== view.Node.ELEMENT_NODE) return;
      localiseAttributes(target);
      const walker = doc.createTreeWalker(target, view.NodeFilter.SHOW_ELEMENT | view.NodeFilter.SHOW_TEXT);
      for (let node = walker.nextNode(); node; node = walker.nextNode()) {
        if (node.nodeType === view.Node.TEXT_NODE) localiseText(node);
        else localiseAttributes(node);
      }
    }

    function observe() {
      if (!doc || !doc.body || typeof win.MutationObserver !== "function") return;
      const observer = new win.MutationObserver((mutations) => {
        const added = new Set();
        for (const mutation of mutations) {
          if (mutation.type === "attributes") localiseAttributes(mutation.target);
          else if (mutation.type === "characterData") localiseText(mutation.target);
          else for (const node of mutation.addedNodes) added.add(node);
        }
        for (const node of added) render(node);
      });
      observer.observe(doc.body, {
        subtree: true,
        childList: true,
        characterData: true,
        attributes: true,
        attributeFilter: ATTRIBUTES,
      });
    }

    // ---- The shell's script bridge ----

    const bridge = Bridge.create(win, { unavailable: "The desktop runtime is unavailable. Restart Kavlud.", timeoutMs: COMMAND_TIMEOUT_MS });

    function setWindowTitle(title) {
      try {
        const current = bridge.currentWindow();
        if (current && typeof current.setTitle === "function") {
          Promise.resolve(current.setTitle(title)).catch(() => {});
        }
      } catch (_) {
        // The title stays as it was.
      }
    }

    // ---- Switching ----

    function apply(code, applyOptions) {
      const force = Boolean(applyOptions && applyOptions.force);
      if (state.saving && !force) return;
      if (!supported.includes(code)) return;
      const changed = code !== state.language;
      state.language = code;
      state.revision += 1;
      if (!doc) return;
      doc.documentElement.setAttribute("lang", DOCUMENT_TAGS[code] || code);
      const select = doc.getElementById("language-select");
      if (select) select.value = code;
      render(doc.body);
      const title = doc.querySelector("title");
      if (title) render(title);
      try {
        const store = storage();
        if (store) store.setItem(STORAGE_KEY, code);
      } catch (_) {
        // Not persisted; everything else works.
      }
      if (changed) win.dispatchEvent(new win.CustomEvent("kavlud-language-changed", { detail: code }));
      if (doc.body && doc.body.classList.contains("file-transfer-body")) setWindowTitle(t("File transfer"));
    }

    async function followBackEnd() {
      const events = bridge.listener();
      if (events) {
        try {
          await events.listen("language-changed", (event) => {
            apply(event && typeof event === "object" ? event.payload : event);
          });
        } catch (_) {
          // No event from the back end; the stored language and the answer below still count.
        }
      }
      if (!bridge.available()) return;
      const noted = state.revision;
      try {
        const answer = await bridge.invoke("get_language", {});
        if (state.revision === noted) apply(answer == null ? "en" : answer);
      } catch (_) {
        // The language from local storage stays.
      }
    }

    async function chooseLanguage(select) {
      const previous = state.language;
      const next = select.value;
      if (!supported.includes(next) || next === previous) return;
      state.saving = true;
      select.disabled = true;
      try {
        await bridge.invokeTimed("set_language", { language: next });
        apply(next, { force: true });
      } catch (_) {
        apply(previous, { force: true });
        const notice = doc.getElementById("connect-notice");
        const noticeText = doc.getElementById("connect-notice-text");
        if (notice && noticeText) {
          noticeText.textContent = t("Could not save the language. Check your connection and try again.");
          notice.classList.remove("hidden");
        }
      } finally {
        state.saving = false;
        select.disabled = false;
      }
    }

    const api = Object.freeze({
      t,
      format,
      error,
      resolve,
      render,
      apply,
      get supported() {
        return supported.slice();
      },
      get language() {
        return state.language;
      },
      get saving() {
        return state.saving;
      },
    });

    // Start-up, in order: observer, the global, the stored language, then
    // the other windows, the back end and the language menu.
    function start() {
      state.language = storedLanguage();
      observe();
      win.KavludI18n = api;
      apply(state.language);
      win.addEventListener("storage", (event) => {
        if (event.key === STORAGE_KEY) apply(event.newValue);
      });
      const started = followBackEnd();
      const select = doc.getElementById("language-select");
      if (select) select.addEventListener("change", () => chooseLanguage(select));
      return started;
    }

    return { api, start, state };
  }

  const exported = { createRuntime, buildIndexes, normaliseText, simplifyText, escapeRegExp, placeholdersOf, isUserSentence };
  Module.publish(typeof module === "object" ? module : null, exported, (win) => {
    createRuntime({
      window: win,
      messages: win.KavludMessages,
      aliases: win.KavludMessageAliases,
    }).start();
  });
})();

// The main window's composition: the parts that main.js installs, each one
// adding its own names to the context, and every name a part reaches through
// the context installed by one of them.
"use strict";

const test = require("node:test");
const assert = require("node:assert/strict");
const fs = require("node:fs");
const path = require("node:path");
const { FakeClock, loadPage, fakeBridge } = require("./helpers");
const app = require("../main/main.js");

const MAIN_DIR = path.resolve(__dirname, "../main");

async function freshContext() {
  const { window, document } = await loadPage();
  window.KavludShell = fakeBridge();
  return app.baseContext({ window, document, clock: new FakeClock() });
}

test("no part takes over a name that the context or an earlier part already holds", async () => {
  const ctx = await freshContext();
  const owner = new Map(Object.keys(ctx).map((name) => [name, "the base context"]));
  for (const name of app.PART_NAMES) {
    const before = new Map(Object.keys(ctx).map((key) => [key, ctx[key]]));
    require(path.join(MAIN_DIR, name + ".js")).install(ctx);
    for (const key of Object.keys(ctx)) {
      if (!before.has(key)) {
        owner.set(key, name);
        continue;
      }
      assert.equal(ctx[key], before.get(key), `${name} replaces ${key} of ${owner.get(key)}`);
    }
  }
});

test("every name a script reads from the context is there once the parts are installed", async () => {
  const ctx = await freshContext();
  for (const name of app.PART_NAMES) require(path.join(MAIN_DIR, name + ".js")).install(ctx);
  // What main.js adds itself once the parts are in.
  const wiring = fs.readFileSync(path.join(MAIN_DIR, "main.js"), "utf8").match(/Object\.assign\(ctx, \{([^}]*)\}\)/);
  for (const name of wiring ? wiring[1].split(",") : []) ctx[name.trim()] = true;
  const missing = [];
  for (const file of fs.readdirSync(MAIN_DIR).filter((f) => f.endsWith(".js"))) {
    const source = fs.readFileSync(path.join(MAIN_DIR, file), "utf8");
    const names = new Set([...source.matchAll(/\bctx\.(\w+)/g)].map((m) => m[1]));
    for (const m of source.matchAll(/const \{([^}]*)\} = ctx;/g)) {
      for (const entry of m[1].split(",")) names.add(entry.trim());
    }
    for (const m of source.matchAll(/\bctx\.views\.(\w+)/g)) if (!(m[1] in ctx.views)) missing.push(`${file}: views.${m[1]}`);
    for (const name of names) if (name && !(name in ctx)) missing.push(`${file}: ${name}`);
  }
  assert.deepEqual(missing, []);
});

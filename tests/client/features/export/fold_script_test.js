// The exported page's fold script, run under Node against a small stand-in
// for the browser's document: its start state, a click inside a nested row's
// button, and the print round trip.
"use strict";
const assert = require("assert");
const fs = require("fs");
const vm = require("vm");

class Element {
  constructor(tag, classes = [], attrs = {}) {
    this.tagName = tag.toUpperCase();
    this.classes = new Set(classes);
    this.attrs = new Map(Object.entries(attrs));
    this.children = [];
    this.parentElement = null;
    const self = this;
    this.classList = {
      contains: (c) => self.classes.has(c),
      add: (c) => self.classes.add(c),
      remove: (c) => self.classes.delete(c),
      toggle: (c, force) => {
        const on = force === undefined ? !self.classes.has(c) : !!force;
        if (on) self.classes.add(c);
        else self.classes.delete(c);
        return on;
      },
    };
  }
  append(...kids) {
    for (const k of kids) {
      k.parentElement = this;
      this.children.push(k);
    }
    return this;
  }
  setAttribute(n, v) { this.attrs.set(n, String(v)); }
  getAttribute(n) { return this.attrs.has(n) ? this.attrs.get(n) : null; }
  removeAttribute(n) { this.attrs.delete(n); }
  hasAttribute(n) { return this.attrs.has(n); }
  matches(selector) {
    // "tag.class" or ".class", as the script asks.
    const [tag, cls] = selector.split(".");
    return (!tag || this.tagName === tag.toUpperCase()) && this.classes.has(cls);
  }
  closest(selector) {
    for (let e = this; e; e = e.parentElement) if (e.matches(selector)) return e;
    return null;
  }
  *walk() {
    yield this;
    for (const c of this.children) yield* c.walk();
  }
}

function row(classes, text, kids) {
  const li = new Element("li", ["ed-row", ...classes]);
  const button = new Element("button", ["ed-fold"], { "aria-expanded": "true" });
  button.append(new Element("span", ["icon"]));
  li.append(button, new Element("div", ["ed-block", "ed-bullet", text]));
  if (kids) li.append(new Element("ul").append(...kids));
  return li;
}

function load(root) {
  const listeners = { document: {}, window: {} };
  const on = (where) => (type, fn) => { (listeners[where][type] ||= []).push(fn); };
  const document = {
    querySelectorAll: (sel) => [...root.walk()].filter((e) => e.matches(sel)),
    addEventListener: on("document"),
  };
  const window = { addEventListener: on("window") };
  const source = fs.readFileSync(process.argv[2], "utf8");
  vm.runInNewContext(source, { document, window });
  const fire = (where, type, event = {}) => (listeners[where][type] || []).forEach((f) => f(event));
  return { fire };
}

function state(li) {
  const button = li.children.find((c) => c.classList.contains("ed-fold"));
  const ul = li.children.find((c) => c.tagName === "UL");
  return {
    collapsed: li.classList.contains("ed-collapsed"),
    expanded: button.getAttribute("aria-expanded"),
    hidden: ul ? ul.getAttribute("hidden") : undefined,
  };
}

// A collapsed row holding an open row that holds a leaf, and an open row
// whose list was (wrongly) hidden in the file.
const leaf = new Element("li", ["ed-row"]);
const inner = row(["ed-has-fold"], "inner", [leaf]);
const outer = row(["ed-has-fold", "ed-collapsed"], "outer", [inner]);
const open = row(["ed-has-fold"], "open", [new Element("li", ["ed-row"])]);
open.children[2].setAttribute("hidden", "until-found");
const tree = new Element("ul", ["ex-tree"]).append(outer, open);
const { fire } = load(tree);

// Start: every foldable row shows the state its class names.
assert.deepStrictEqual(state(outer), { collapsed: true, expanded: "false", hidden: "until-found" });
assert.deepStrictEqual(state(inner), { collapsed: false, expanded: "true", hidden: null });
assert.deepStrictEqual(state(open), { collapsed: false, expanded: "true", hidden: null });

// A click on the icon inside the nested row's button folds that row only.
fire("document", "click", { target: inner.children[0].children[0] });
assert.deepStrictEqual(state(inner), { collapsed: true, expanded: "false", hidden: "until-found" });
assert.deepStrictEqual(state(outer), { collapsed: true, expanded: "false", hidden: "until-found" });
// A click on the block's text changes nothing; a click on the outer button opens it.
fire("document", "click", { target: outer.children[1] });
assert.strictEqual(state(outer).collapsed, true);
fire("document", "click", { target: outer.children[0] });
assert.deepStrictEqual(state(outer), { collapsed: false, expanded: "true", hidden: null });
fire("document", "click", { target: outer.children[0] });
assert.strictEqual(state(outer).collapsed, true);

// Printing opens every collapsed row, and afterwards folds exactly those again.
fire("window", "beforeprint");
for (const li of [outer, inner, open]) assert.strictEqual(state(li).collapsed, false);
assert.strictEqual(state(outer).hidden, null);
fire("window", "afterprint");
assert.deepStrictEqual(state(outer), { collapsed: true, expanded: "false", hidden: "until-found" });
assert.deepStrictEqual(state(inner), { collapsed: true, expanded: "false", hidden: "until-found" });
assert.deepStrictEqual(state(open), { collapsed: false, expanded: "true", hidden: null });
// A second print round starts from nothing remembered.
fire("window", "afterprint");
assert.strictEqual(state(open).collapsed, false);

console.log("fold script: ok");

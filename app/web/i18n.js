// The window's message catalogue: the twelve languages, the matching of
// language tags to them, a small ICU MessageFormat reader and renderer (values,
// numbers, dates, times, plurals, selects and the two reviewed tags b and
// link), locale formatting through Intl, and the filling of the skeleton's
// static texts. A classic script with no dependency; it defines the global
// I18N before the application script runs, and it touches the document only
// when asked to (so it also loads where there is none).
"use strict";
(function () {
  const LOCALES = Object.freeze([
    ["en", "English", "ltr"],
    ["tr", "Türkçe", "ltr"],
    ["es", "Español", "ltr"],
    ["pt-BR", "Português (Brasil)", "ltr"],
    ["fr", "Français", "ltr"],
    ["de", "Deutsch", "ltr"],
    ["zh-CN", "简体中文", "ltr"],
    ["ja", "日本語", "ltr"],
    ["ko", "한국어", "ltr"],
    ["hi", "हिन्दी", "ltr"],
    ["id", "Bahasa Indonesia", "ltr"],
    ["ar", "العربية", "rtl"],
  ].map(([code, name, dir]) => Object.freeze({ code, name, dir })));
  const DEFAULT = "en";
  const TAGS = Object.freeze(["b", "link"]);
  const ATTRIBUTES = Object.freeze(["aria-label", "title", "alt", "placeholder"]);
  const DASH = "—";

  const has = (object, name) => object != null && Object.prototype.hasOwnProperty.call(object, name);

  function esc(value) {
    if (value === null || value === undefined) return "";
    return String(value).replace(/[&<>"']/g, (c) =>
      ({ "&": "&amp;", "<": "&lt;", ">": "&gt;", '"': "&quot;", "'": "&#39;" })[c]);
  }

  // ---- Language tags

  const TAG_FORM = /^[A-Za-z]{2,3}(?:[-_][A-Za-z0-9]{1,8})*$/;
  const language = (code) => code.toLowerCase().split("-")[0];

  // The registry code for the first usable tag of the list: the same code,
  // else the first entry of the same language ("pt-PT" → pt-BR). Anything that
  // is not a well-formed tag is skipped, so a stored or reported value can
  // never select a language outside the registry.
  function match(tags) {
    const list = tags === null || tags === undefined ? [] : Array.isArray(tags) ? tags : [tags];
    for (const entry of list) {
      if (typeof entry !== "string") continue;
      const tag = entry.trim();
      if (!TAG_FORM.test(tag)) continue;
      const wanted = tag.replace(/_/g, "-").toLowerCase();
      const same = LOCALES.find((l) => l.code.toLowerCase() === wanted) ||
        LOCALES.find((l) => language(l.code) === language(wanted));
      if (same) return same.code;
    }
    return null;
  }

  function resolve(tag) { return match([tag]) || DEFAULT; }

  function info(code) { return LOCALES.find((l) => l.code === code) || LOCALES[0]; }

  // ---- Bundles

  // Nested members become dotted keys; arrays and every other non-object value
  // are leaves. The answer has no prototype, so no key can reach Object's own.
  function flatten(object) {
    const out = Object.create(null);
    const walk = (prefix, value) => {
      for (const name of Object.keys(value)) {
        const key = prefix ? prefix + "." + name : name;
        const member = value[name];
        if (member !== null && typeof member === "object" && !Array.isArray(member)) walk(key, member);
        else out[key] = member;
      }
    };
    if (object !== null && typeof object === "object" && !Array.isArray(object)) walk("", object);
    return out;
  }

  // ---- Message syntax

  const TYPES = ["number", "date", "time", "plural", "select"];
  const NUMBER_STYLES = ["percent", "integer"];
  const NAME = /[A-Za-z0-9_]/;
  const BLANK = /[ \t\r\n]/;
  const OPEN_TAGS = TAGS.map((t) => "<" + t + ">");
  const CLOSE_TAGS = TAGS.map((t) => "</" + t + ">");

  function parseError(reason, position, message) {
    const error = new SyntaxError(reason + " at position " + position + " in the message " + JSON.stringify(message));
    error.reason = reason;
    error.position = position;
    return error;
  }

  // Parses a message into a list of nodes:
  //   {type: "text", value}
  //   {type: "arg", name, format: "number" | "date" | "time" | null, style: "percent" | "integer" | null}
  //   {type: "plural" | "select", name, options: {key: nodes}}  (keys "=N" or words)
  //   {type: "pound"}                                          (the plural's number)
  //   {type: "tag", name, children: nodes}
  // Throws a SyntaxError naming the fault, its position and the message.
  function parse(message) {
    const src = String(message);
    let pos = 0;
    const fail = (reason, at) => { throw parseError(reason, at === undefined ? pos : at, src); };
    const blanks = () => { while (pos < src.length && BLANK.test(src[pos])) pos++; };
    const name = () => {
      const start = pos;
      while (pos < src.length && NAME.test(src[pos])) pos++;
      if (pos === start) fail("expected a name");
      return src.slice(start, pos);
    };
    const startsWithAny = (list) => list.find((t) => src.startsWith(t, pos));

    // Nodes up to the end of the text (top level), the closing brace of an
    // option (inOption), or a closing tag. inPlural: "#" is the number.
    function nodes(inOption, inPlural, openTag) {
      const out = [];
      let text = "";
      const flush = () => { if (text) { out.push({ type: "text", value: text }); text = ""; } };
      for (;;) {
        if (pos >= src.length) {
          if (openTag) fail("missing </" + openTag + ">");
          if (inOption) fail("missing }");
          flush();
          return out;
        }
        const c = src[pos];
        if (c === "'") {
          const next = src[pos + 1];
          if (next === "'") { text += "'"; pos += 2; continue; }
          if (next === "{" || next === "}" || next === "<" || (next === "#" && inPlural)) {
            const start = pos;
            pos++;
            for (;;) {
              if (pos >= src.length) fail("unterminated quote", start);
              if (src[pos] === "'") {
                if (src[pos + 1] === "'") { text += "'"; pos += 2; continue; }
                pos++;
                break;
              }
              text += src[pos++];
            }
            continue;
          }
          text += c; pos++;
          continue;
        }
        if (c === "{") { flush(); out.push(argument(inPlural)); continue; }
        if (c === "}") {
          if (openTag) fail("missing </" + openTag + ">");
          if (!inOption) fail("unexpected }");
          flush();
          return out;
        }
        if (c === "#" && inPlural) { flush(); out.push({ type: "pound" }); pos++; continue; }
        if (c === "<") {
          const close = startsWithAny(CLOSE_TAGS);
          if (close) {
            if (close !== "</" + openTag + ">") fail("unexpected " + close);
            pos += close.length;
            flush();
            return out;
          }
          const open = startsWithAny(OPEN_TAGS);
          if (open) {
            flush();
            pos += open.length;
            const tag = open.slice(1, -1);
            out.push({ type: "tag", name: tag, children: nodes(inOption, inPlural, tag) });
            continue;
          }
        }
        text += c; pos++;
      }
    }

    function argument(inPlural) {
      pos++;  // {
      blanks();
      const argName = name();
      blanks();
      if (src[pos] === "}") { pos++; return { type: "arg", name: argName, format: null, style: null }; }
      if (src[pos] !== ",") fail("expected , or }");
      pos++;
      blanks();
      const typeAt = pos;
      const type = name();
      if (!TYPES.includes(type)) fail("unknown type " + type, typeAt);
      blanks();
      if (type === "number") {
        if (src[pos] === "}") { pos++; return { type: "arg", name: argName, format: type, style: null }; }
        if (src[pos] !== ",") fail("expected , or }");
        pos++;
        blanks();
        const styleAt = pos;
        const style = name();
        if (!NUMBER_STYLES.includes(style)) fail("unknown number style " + style, styleAt);
        blanks();
        if (src[pos] !== "}") fail("expected }");
        pos++;
        return { type: "arg", name: argName, format: type, style };
      }
      if (type === "date" || type === "time") {
        if (src[pos] !== "}") fail("expected }");
        pos++;
        return { type: "arg", name: argName, format: type, style: null };
      }
      if (src[pos] !== ",") fail("expected ,");
      pos++;
      const options = Object.create(null);
      for (;;) {
        blanks();
        if (pos >= src.length) fail("missing }");
        if (src[pos] === "}") { pos++; break; }
        const keyAt = pos;
        let key;
        if (type === "plural" && src[pos] === "=") {
          pos++;
          const start = pos;
          while (pos < src.length && !BLANK.test(src[pos]) && src[pos] !== "{" && src[pos] !== "}") pos++;
          if (!/^[0-9]+$/.test(src.slice(start, pos))) fail("bad exact value", keyAt);
          key = "=" + String(Number(src.slice(start, pos)));
        } else {
          key = name();
        }
        if (has(options, key)) fail("duplicate option " + key, keyAt);
        blanks();
        if (src[pos] !== "{") fail("expected {");
        pos++;
        options[key] = nodes(true, inPlural || type === "plural", null);
        pos++;  // }
      }
      if (!has(options, "other")) fail(type + " without other");
      return { type, name: argName, options };
    }

    return nodes(false, false, null);
  }

  // ---- Formatting

  // Formatters are made once per kind, locale and options and kept: the page
  // redraws every 1.5 s.
  const FORMATTERS = new Map();
  function formatter(kind, locale, options, make) {
    const key = kind + "|" + locale + "|" + JSON.stringify(options || {});
    let made = FORMATTERS.get(key);
    if (!made) { made = make(); FORMATTERS.set(key, made); }
    return made;
  }

  const DAY_ONLY = /^\d{4}-\d{2}-\d{2}$/;
  const NUMBER_TEXT = /^\s*[-+]?(?:\d+\.?\d*|\.\d+)(?:[eE][-+]?\d+)?\s*$/;

  function toNumber(x) {
    if (typeof x === "number") return Number.isFinite(x) ? x : null;
    if (typeof x === "string" && NUMBER_TEXT.test(x)) {
      const n = Number(x);
      return Number.isFinite(n) ? n : null;
    }
    return null;
  }

  function toDate(value) {
    if (value === null || value === undefined || value === "") return null;
    const d = value instanceof Date ? value : new Date(value);
    return Number.isNaN(d.getTime()) ? null : d;
  }

  const plurals = (locale) => formatter("plural", locale, null, () => new Intl.PluralRules(locale));

  // Every figure of the page is written in Latin digits, in every language:
  // the engine's own fields (times, numbers, sliders) and the money amounts
  // show them, and an engine whose Arabic defaults to Arabic-Indic digits
  // would otherwise put two digit systems on one screen.
  const digits = (locale) => locale + "-u-nu-latn";

  // Beyond this a figure is no count or measure of this computer's but a
  // broken value, and it is not spelled out in 20 or 300 digits.
  const LARGEST_FIGURE = 1e15;

  function makeFmt(locale) {
    const tag = digits(locale);
    const number = (x, options) => {
      const n = toNumber(x);
      if (n === null) return DASH;
      const shown = options && options.style === "percent" ? n * 100 : n;
      if (Math.abs(shown) >= LARGEST_FIGURE) return DASH;
      return formatter("number", locale, options, () => new Intl.NumberFormat(tag, options)).format(n);
    };
    return Object.freeze({
      locale,
      number,
      // A share (0.35) as a whole percent in the locale's form ("35 %", "%35").
      percent(x) {
        return number(x, { style: "percent", maximumFractionDigits: 0 });
      },
      // A day written as YYYY-MM-DD names a calendar day, not an instant: it is
      // shown in UTC, so it does not move to the day before west of Greenwich.
      // Full timestamps are shown in local time.
      date(value, options) {
        const d = toDate(value);
        if (d === null) return DASH;
        let opts = options || { year: "numeric", month: "short", day: "numeric" };
        if (typeof value === "string" && DAY_ONLY.test(value)) opts = Object.assign({}, opts, { timeZone: "UTC" });
        return formatter("date", locale, opts, () => new Intl.DateTimeFormat(tag, opts)).format(d);
      },
      time(value) {
        const d = toDate(value);
        if (d === null) return DASH;
        const opts = { hour: "2-digit", minute: "2-digit" };
        return formatter("time", locale, opts, () => new Intl.DateTimeFormat(tag, opts)).format(d);
      },
      relative(value, unit) {
        const n = toNumber(value);
        if (n === null) return DASH;
        const opts = { numeric: "auto" };
        return formatter("relative", locale, opts, () => new Intl.RelativeTimeFormat(tag, opts)).format(n, unit);
      },
      // Index 0 is Monday and 6 Sunday, as in the agent's schedule bits; the
      // day is taken from a UTC date so the local time zone cannot shift it.
      weekday(i) {
        const n = toNumber(i);
        if (n === null) return DASH;
        const day = new Date(Date.UTC(2024, 0, 1 + ((Math.trunc(n) % 7) + 7) % 7));  // 2024-01-01 is a Monday
        const opts = { weekday: "short", timeZone: "UTC" };
        return formatter("weekday", locale, opts, () => new Intl.DateTimeFormat(tag, opts)).format(day);
      },
      list(items) {
        if (!Array.isArray(items)) return DASH;
        const opts = { type: "conjunction", style: "long" };
        return formatter("list", locale, opts, () => new Intl.ListFormat(locale, opts)).format(items.map(String));
      },
    });
  }

  // ---- Rendering

  const NUMBER_OPTIONS = {
    percent: { style: "percent", maximumFractionDigits: 0 },
    integer: { maximumFractionDigits: 0 },
  };

  function render(list, values, fmt, rich, tags, count) {
    let out = "";
    const text = rich ? esc : String;
    for (const node of list) {
      switch (node.type) {
        case "text":
          out += text(node.value);
          break;
        case "pound":
          out += text(fmt.number(count));
          break;
        case "arg": {
          const v = has(values, node.name) ? values[node.name] : undefined;
          if (v === undefined) out += text("{" + node.name + "}");
          else if (v === null) out += DASH;
          else if (node.format === "number") out += text(fmt.number(v, node.style ? NUMBER_OPTIONS[node.style] : undefined));
          else if (node.format === "date") out += text(fmt.date(v));
          else if (node.format === "time") out += text(fmt.time(v));
          else out += text(v);
          break;
        }
        case "plural": {
          const v = has(values, node.name) ? values[node.name] : undefined;
          const n = v === undefined || v === null || v === "" ? NaN : Number(v);
          let option = has(node.options, "=" + n) ? node.options["=" + n] : undefined;
          if (!option && Number.isFinite(n)) {
            const category = plurals(fmt.locale).select(n);
            if (has(node.options, category)) option = node.options[category];
          }
          out += render(option || node.options.other, values, fmt, rich, tags, n);
          break;
        }
        case "select": {
          const v = has(values, node.name) ? values[node.name] : undefined;
          const key = v === undefined || v === null ? "other" : String(v);
          out += render(has(node.options, key) ? node.options[key] : node.options.other, values, fmt, rich, tags, count);
          break;
        }
        case "tag": {
          const inner = render(node.children, values, fmt, rich, tags, count);
          const handler = rich && tags ? tags[node.name] : undefined;
          out += typeof handler === "function" ? handler(inner) : inner;
          break;
        }
      }
    }
    return out;
  }

  // ---- Catalogues

  // A catalogue for the language code with its bundle and the fallback
  // (English) bundle. A key uses the language's text when that is a non-empty
  // text that parses, else English's under the same rule; a translation that
  // does not parse therefore shows English rather than a broken text.
  function create(code, messages, fallback) {
    const locale = resolve(code);
    const own = flatten(messages);
    const back = flatten(fallback);
    const fmt = makeFmt(locale);
    const parsed = new Map();
    const usable = (table, key) => {
      const text = table[key];
      if (typeof text !== "string" || text === "") return null;
      try { return parse(text); } catch (e) { return null; }
    };
    const message = (key) => {
      key = String(key);
      if (!parsed.has(key)) parsed.set(key, usable(own, key) || usable(back, key));
      return parsed.get(key);
    };
    return Object.freeze({
      locale,
      dir: info(locale).dir,
      fmt,
      has: (key) => message(key) !== null,
      t(key, values) {
        const m = message(key);
        return m ? render(m, values, fmt, false, null, NaN) : String(key);
      },
      // Text and values come out escaped; b and link pass their rendered
      // children to the caller's handler of that name (or stand as the
      // children alone without one).
      rich(key, values, tags) {
        const m = message(key);
        return m ? render(m, values, fmt, true, tags, NaN) : esc(key);
      },
    });
  }

  let active = create(DEFAULT, {}, {});

  function use(code, messages, fallback) {
    active = create(code, messages, fallback);
    if (typeof document !== "undefined" && document.documentElement) {
      document.documentElement.setAttribute("lang", active.locale);
      document.documentElement.setAttribute("dir", active.dir);
    }
    return active.locale;
  }

  // Static texts of the skeleton: data-i18n sets the text content, and
  // data-i18n-attr ("title:key; aria-label:key") sets one of the four allowed
  // attributes. Never markup.
  function applyDom(root) {
    const base = root || document;
    const within = (selector) => {
      const found = Array.from(base.querySelectorAll(selector));
      if (typeof base.matches === "function" && base.matches(selector)) found.unshift(base);
      return found;
    };
    for (const el of within("[data-i18n]")) el.textContent = active.t(el.getAttribute("data-i18n"));
    for (const el of within("[data-i18n-attr]")) {
      for (const pair of el.getAttribute("data-i18n-attr").split(";")) {
        const at = pair.indexOf(":");
        if (at < 0) continue;
        const attribute = pair.slice(0, at).trim();
        const key = pair.slice(at + 1).trim();
        if (ATTRIBUTES.includes(attribute) && key) el.setAttribute(attribute, active.t(key));
      }
    }
  }

  globalThis.I18N = Object.freeze({
    LOCALES,
    DEFAULT,
    TAGS,
    match,
    resolve,
    info,
    flatten,
    parse,
    create,
    use,
    applyDom,
    get fmt() { return active.fmt; },
    t: (key, values) => active.t(key, values),
    rich: (key, values, tags) => active.rich(key, values, tags),
    locale: () => active.locale,
    dir: () => active.dir,
  });
})();

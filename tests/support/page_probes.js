// Page-side helpers for the tests that drive the program's pages, prepended
// to each script they run there (the native walk and desktop tests) and to
// the browser tests' layout probes: elements by visible text or accessible
// name, whether the page has finished its transitions, and where text lands.
const visible = (e) => !!e && e.getClientRects().length > 0 && getComputedStyle(e).visibility !== 'hidden';
const named = (t) => [...document.querySelectorAll('button, [role=button], [role=switch], a, input, label')]
  .filter((e) => visible(e) && (e.textContent.trim() === t || e.getAttribute('aria-label') === t));
const shows = (t) => document.body.innerText.includes(t);
const still = () => document.getAnimations().every((a) => a.playState !== 'running' ||
  !Number.isFinite(a.effect.getComputedTiming().endTime));
// How many lines the first occurrence of `text` in element `e` is drawn on.
const linesOf = (e, text) => {
  const nodes = [];
  const walker = document.createTreeWalker(e, NodeFilter.SHOW_TEXT);
  for (let n = walker.nextNode(); n; n = walker.nextNode()) nodes.push(n);
  const start = nodes.map((n) => n.data).join('').indexOf(text);
  if (start < 0) return 0;
  const tops = new Set();
  let offset = 0;
  for (const n of nodes) {
    for (let i = 0; i < n.data.length; i += 1, offset += 1) {
      if (offset < start || offset >= start + text.length) continue;
      const r = document.createRange();
      r.setStart(n, i);
      r.setEnd(n, i + 1);
      tops.add(Math.round(r.getBoundingClientRect().top));
    }
  }
  return tops.size;
};
// Whether element `e` lies inside the window and, when `above` is given, ends above it.
const inWindow = (e, above) => {
  if (!e) return false;
  const r = e.getBoundingClientRect();
  return r.top >= 0 && r.left >= 0 && r.bottom <= innerHeight && r.right <= innerWidth &&
    (!above || r.bottom <= above.getBoundingClientRect().top);
};
// Milliseconds since the page's content last changed (a node, an attribute, a
// text or an element's size); 0 when the watch has only just been set up.
const quiet = () => {
  if (!window.__walkQuiet) {
    let last = performance.now();
    const bump = () => { last = performance.now(); };
    const sizes = new ResizeObserver(bump);
    const watchAll = () => { for (const e of document.querySelectorAll('body, body *')) sizes.observe(e); };
    new MutationObserver(() => { bump(); watchAll(); })
      .observe(document.body, { subtree: true, childList: true, attributes: true, characterData: true });
    watchAll();
    window.__walkQuiet = () => performance.now() - last;
    return 0;
  }
  return window.__walkQuiet();
};

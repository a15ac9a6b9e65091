// dom.js - the console's page building: every text goes in as textContent, never as
// markup, so that node names, entries and values (operator input) show as text.
//
//   main.append(el('p', {class: 'note'}, 'Stored version ', String(n)));
//   main.append(table(['Node', 'Product'], rows.map((s) => [link(...), s.product])));

// An element `tag` with attributes `attrs` ("on..." names a listener: {onclick: fn}) and
// children: nodes, or strings put in as text.
export function el(tag, attrs = {}, ...children) {
  const node = document.createElement(tag);
  for (const [name, value] of Object.entries(attrs)) {
    if (value === undefined || value === null || value === false) continue;
    if (name.startsWith('on')) node.addEventListener(name.slice(2), value);
    else if (value === true) node.setAttribute(name, '');
    else node.setAttribute(name, String(value));
  }
  for (const child of children.flat(Infinity)) {
    if (child === undefined || child === null) continue;
    node.append(child instanceof Node ? child : document.createTextNode(String(child)));
  }
  return node;
}

// A link to the console's route `route` ("#/system/db1%3AUD").
export function link(text, route, attrs = {}) {
  return el('a', {href: route, ...attrs}, text);
}

// The route of a page: its parts, each encoded.
export function route(...parts) {
  return '#/' + parts.map((p) => encodeURIComponent(String(p))).join('/');
}

// A table with a header row `headers` (strings or nodes) and `rows` of cells; a row may
// be {cells, attrs}.
export function table(headers, rows, attrs = {}) {
  const head = el('thead', {}, el('tr', {}, headers.map((h) => el('th', {}, h))));
  const body = el('tbody', {}, rows.map((row) => {
    const cells = Array.isArray(row) ? row : row.cells;
    return el('tr', Array.isArray(row) ? {} : row.attrs, cells.map((c) => el('td', {}, c)));
  }));
  return el('table', attrs, head, body);
}

export function clear(node) {
  while (node.firstChild) node.firstChild.remove();
}

// Replaces what `node` holds with `children`.
export function show(node, ...children) {
  clear(node);
  node.append(...children.flat(Infinity).filter((c) => c !== null && c !== undefined));
}

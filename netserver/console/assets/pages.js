// pages.js - the console's pages: the systems, one system, its configuration versions,
// the difference of two versions, and the history of the whole store. Each page reads
// through the JSON API and changes the store only through it, after showing the change
// (a dry run) and asking.
//
//   await pages.systems(main, session);
//   await pages.diff(main, session, 'db1:UD', 1, 3);

import {call} from './api.js';
import {el, link, route, show, table} from './dom.js';

const kRecent = 5;       // changes shown on a system's page
const kHistoryPage = 20;  // versions per page of the store's history

// The host name of a system's address ("...<NM>db1</NM>"), else the address as it is.
export function hostOf(system) {
  const named = /<NM>(.*?)<\/NM>/i.exec(system.hostAddr || '');
  return named ? named[1] : system.hostAddr || '';
}

function onlineText(system) {
  return system.online === 'Y' ? 'online' : 'offline';
}

function message(text, kind = 'note') {
  return el('p', {class: kind, id: 'message', role: 'status'}, text);
}

// The page's message line: an error or a note above the page.
function say(main, text, kind) {
  const old = main.querySelector('#message');
  const line = message(text, kind);
  if (old) old.replaceWith(line);
  else main.prepend(line);
}

// What a version did, in words: "configure", "rollback to 2", "unset".
function actionText(version) {
  return version.action === 'rollback' ? 'rollback to ' + version.source : version.action;
}

function countsText(version) {
  return '+' + version.added + ' ~' + version.changed + ' -' + version.removed;
}

function entryName(change) {
  return (change.instance ? change.instance + ' / ' : '') + change.section + '.' + change.entry;
}

// The changes of a change's result (a dry run, a diff) side by side.
function changesTable(diff, beforeTitle, afterTitle) {
  if (diff.changes.length === 0) return el('p', {class: 'note'}, 'No entry differs.');
  return table(['Entry', 'Change', beforeTitle, afterTitle], diff.changes.map((c) => ({
    cells: [entryName(c), c.kind, c.before, c.after],
    attrs: {class: 'change ' + c.kind},
  })), {class: 'diff', id: 'diff'});
}

// Asks before a change is sent: the dialog shows `body`; true when the operator sends it.
function ask(title, body) {
  const dialog = document.getElementById('confirm');
  show(document.getElementById('confirm-title'), title);
  show(document.getElementById('confirm-body'), body);
  dialog.hidden = false;
  return new Promise((resolve) => {
    const send = document.getElementById('confirm-send');
    const cancel = document.getElementById('confirm-cancel');
    const done = (answer) => {
      dialog.hidden = true;
      send.onclick = null;
      cancel.onclick = null;
      resolve(answer);
    };
    send.onclick = () => done(true);
    cancel.onclick = () => done(false);
  });
}

// A change through the API: its dry run shown, then sent once the operator agrees.
// `run(dryRun)` calls the operation. True when it was sent and stored.
async function confirmChange(main, title, run) {
  try {
    const preview = await run(true);
    if (preview.diff.changes.length === 0) {
      say(main, 'Nothing would change.', 'note');
      return false;
    }
    if (!await ask(title, changesTable(preview.diff, 'now', 'after'))) {
      say(main, 'Nothing was sent.', 'note');
      return false;
    }
    const result = await run(false);
    say(main, result.stored ? 'Stored version ' + result.version.version + '.' :
                              'Nothing changed.', 'note');
    return result.stored;
  } catch (e) {
    say(main, e.message, 'error');
    return false;
  }
}

// ---- the systems ---------------------------------------------------------------------

const filters = {product: '', host: '', route: '', online: '', sort: 'node', descending: false};

const kColumns = [
  {key: 'node', title: 'Node', value: (s) => s.node},
  {key: 'product', title: 'Product', value: (s) => s.product},
  {key: 'host', title: 'Host', value: hostOf},
  {key: 'route', title: 'Route', value: (s) => s.thruNode},
  {key: 'online', title: 'State', value: onlineText},
  {key: 'version', title: 'Agent version', value: (s) => s.version},
];

function matches(system) {
  const host = filters.host.toLowerCase();
  const through = filters.route.toLowerCase();
  return (!filters.product || system.product === filters.product) &&
         (!host || hostOf(system).toLowerCase().includes(host)) &&
         (!through || (system.thruNode || '').toLowerCase().includes(through)) &&
         (!filters.online || onlineText(system) === filters.online);
}

function sorted(systems) {
  const column = kColumns.find((c) => c.key === filters.sort) || kColumns[0];
  const order = filters.descending ? -1 : 1;
  return systems.slice().sort((a, b) =>
    order * String(column.value(a)).localeCompare(String(column.value(b))) ||
    a.node.localeCompare(b.node));
}

function choice(id, label, values, current, onchange) {
  return el('label', {}, label, ' ', el('select', {id, onchange}, values.map(([value, text]) =>
    el('option', {value, selected: value === current}, text))));
}

function textFilter(id, label, current, oninput) {
  return el('label', {}, label, ' ', el('input', {id, type: 'search', value: current, oninput}));
}

export async function systems(main) {
  const all = await call('listSystems');
  const products = [...new Set(all.map((s) => s.product))].sort();
  const list = el('div', {id: 'systems-list'});
  const render = () => {
    const shown = sorted(all.filter(matches));
    const online = shown.filter((s) => s.online === 'Y').length;
    const head = kColumns.map((c) => el('button', {
      type: 'button', class: 'sort', id: 'sort-' + c.key,
      onclick: () => {
        filters.descending = filters.sort === c.key ? !filters.descending : false;
        filters.sort = c.key;
        render();
      },
    }, c.title + (filters.sort === c.key ? (filters.descending ? ' \u25bc' : ' \u25b2') : '')));
    show(list,
         el('p', {id: 'counts'}, shown.length + ' of ' + all.length + ' systems: ' + online +
                                     ' online, ' + (shown.length - online) + ' offline'),
         table(head, shown.map((s) => ({
           cells: [link(s.node, route('system', s.node)), s.product, hostOf(s), s.thruNode,
                   el('span', {class: onlineText(s)}, onlineText(s)), s.version],
           attrs: {'data-node': s.node},
         })), {id: 'systems'}));
  };
  const set = (name) => (event) => {
    filters[name] = event.target.value;
    render();
  };
  show(main, el('h1', {}, 'Systems'),
       el('form', {class: 'filters', onsubmit: (e) => e.preventDefault()},
          choice('filter-product', 'Product', [['', 'any'], ...products.map((p) => [p, p])],
                 filters.product, set('product')),
          textFilter('filter-host', 'Host', filters.host, set('host')),
          textFilter('filter-route', 'Route', filters.route, set('route')),
          choice('filter-online', 'State',
                 [['', 'any'], ['online', 'online'], ['offline', 'offline']], filters.online,
                 set('online'))),
       list);
  render();
}

// ---- one system ----------------------------------------------------------------------

function details(system) {
  const rows = [['Node', system.node], ['Product', system.product], ['Host', hostOf(system)],
                ['Address', system.hostAddr], ['Route', system.thruNode || '(direct)'],
                ['State', onlineText(system)], ['Version', system.version]];
  return el('dl', {class: 'details', id: 'details'},
            rows.map(([name, value]) => [el('dt', {}, name), el('dd', {}, value)]));
}

// The current configuration, with a choice of entries to unset (for a role that may).
function configuration(main, node, current, mayChange, reload) {
  if (!current) return el('p', {class: 'note'}, 'No configuration stored yet.');
  if (current.kind === 'tessel')
    return table(['Entry', 'Value'], [['PG.CONFIG', current.pgConfig],
                                      ['PG.SCRIPT', current.hasScript ? current.pgScript : ''],
                                      ['PG.RESTART', current.restart]], {id: 'config'});
  const boxes = [];
  const rows = current.entries.map((e, i) => {
    const box = el('input', {type: 'checkbox', class: 'pick', 'data-index': i,
                             'aria-label': 'unset ' + entryName(e)});
    boxes.push(box);
    return [mayChange ? box : '', e.instance, e.section + '.' + e.entry, e.value];
  });
  const unset = el('button', {type: 'button', id: 'unset', onclick: async () => {
    const picked = boxes.filter((b) => b.checked).map((b) => current.entries[b.dataset.index]);
    const instances = [...new Set(picked.map((e) => e.instance))];
    if (picked.length === 0) return say(main, 'Choose the entries to unset first.', 'error');
    if (instances.length > 1) return say(main, 'Unset the entries of one instance at a time.',
                                         'error');
    const keys = picked.map((e) => ({section: e.section, entry: e.entry}));
    const sent = await confirmChange(main, 'Unset ' + picked.length + ' entries of ' + node + '?',
      (dryRun) => call('unset', {node, instance: instances[0], keys, dryRun}));
    if (sent) await reload('Unset; stored a new version.');
  }}, 'Unset chosen entries');
  return el('div', {}, table(['', 'Instance', 'Entry', 'Value'], rows, {id: 'config'}),
            mayChange ? unset : null);
}

export async function system(main, session, node) {
  const found = await call('findSystem', {node});
  if (!found) return show(main, message('No system ' + node + ' is registered.', 'error'));
  const [versions, current] = await Promise.all([call('history', {node}),
                                                 call('currentConfig', {node})]);
  const reload = async (note) => {
    await system(main, session, node);
    if (note) say(main, note, 'note');
  };
  const actions = [];
  if (session.role === 'admin') {
    const wanted = found.online === 'Y' ? 'N' : 'Y';
    const words = wanted === 'Y' ? 'online' : 'offline';
    actions.push(el('button', {type: 'button', id: 'set-online', onclick: async () => {
      if (!await ask('Mark ' + node + ' ' + words + '?',
                     el('p', {}, node + ' is ' + onlineText(found) + '; it will be marked ' +
                                     words + '.')))
        return say(main, 'Nothing was sent.', 'note');
      try {
        await call('setOnline', {node, online: wanted});
        await reload(node + ' is marked ' + words + '.');
      } catch (e) {
        say(main, e.message, 'error');
      }
    }}, 'Mark ' + words));
  }
  const recent = versions.slice(-kRecent).reverse();
  show(main, el('h1', {}, node), details(found), el('p', {class: 'actions'}, actions),
       el('h2', {}, 'Recent changes'),
       recent.length === 0 ? el('p', {class: 'note'}, 'None yet.') :
         table(['Version', 'When', 'Who', 'What', 'Entries'], recent.map((v) => [
           link(String(v.version), route('diff', node, Math.max(0, v.version - 1), v.version)),
           v.time, v.user, actionText(v), countsText(v)]), {id: 'recent'}),
       el('p', {}, link('All versions', route('versions', node), {id: 'all-versions'})),
       el('h2', {}, 'Current configuration'),
       configuration(main, node, current, Boolean(session.role), reload));
}

// ---- the versions of one system ------------------------------------------------------

export async function versions(main, session, node) {
  const all = (await call('history', {node})).slice().reverse();
  const newest = all.length ? all[0].version : 0;
  const pick = (name, checked) => (v) => el('input', {type: 'radio', name, value: v.version,
    checked: v.version === checked, 'aria-label': name + ' ' + v.version});
  const fromBox = pick('from', all.length > 1 ? all[1].version : newest);
  const toBox = pick('to', newest);
  const rollback = (v) => el('button', {type: 'button', id: 'rollback-' + v.version,
                                        class: 'rollback', onclick: async () => {
    const sent = await confirmChange(main, 'Roll ' + node + ' back to version ' + v.version + '?',
      (dryRun) => call('rollback', {node, number: v.version, dryRun}));
    if (sent) {
      const note = main.querySelector('#message').textContent;
      await versions(main, session, node);
      say(main, note, 'note');
    }
  }}, 'Roll back to this');
  const compare = el('button', {type: 'button', id: 'compare', onclick: () => {
    const from = main.querySelector('input[name=from]:checked');
    const to = main.querySelector('input[name=to]:checked');
    if (from && to) location.hash = route('diff', node, from.value, to.value);
  }}, 'Compare chosen versions');
  show(main, el('h1', {}, 'Versions of ', link(node, route('system', node))),
       all.length === 0 ? el('p', {class: 'note'}, 'No version stored yet.') :
         table(['From', 'To', 'Version', 'When', 'Who', 'What', 'Entries', ''], all.map((v) => ({
           cells: [fromBox(v), toBox(v), String(v.version), v.time, v.user, actionText(v),
                   countsText(v), session.role && v.version !== newest ? rollback(v) : ''],
           attrs: {'data-version': v.version},
         })), {id: 'versions'}),
       all.length > 1 ? compare : null);
}

// ---- the difference of two versions --------------------------------------------------

export async function diff(main, session, node, from, to) {
  const [result, all] = await Promise.all([
    call('diffVersions', {node, from: Number(from), to: Number(to)}), call('history', {node})]);
  const count = result.diff.unchanged;
  const numbers = [0, ...all.map((v) => v.version)];
  const picker = (id, current) => el('select', {id}, numbers.map((n) =>
    el('option', {value: n, selected: String(n) === String(current)},
       n === 0 ? 'none (empty)' : 'version ' + n)));
  const fromPick = picker('diff-from', from);
  const toPick = picker('diff-to', to);
  const choose = el('form', {class: 'filters', onsubmit: (event) => {
    event.preventDefault();
    location.hash = route('diff', node, fromPick.value, toPick.value);
  }}, el('label', {}, 'From ', fromPick), el('label', {}, 'To ', toPick),
     el('button', {type: 'submit', id: 'diff-show'}, 'Compare'));
  show(main, el('h1', {}, 'Version ' + from + ' and ' + to + ' of ',
                link(node, route('system', node))),
       el('p', {}, link('All versions', route('versions', node))), choose,
       changesTable(result.diff, 'version ' + from, 'version ' + to),
       el('p', {class: 'note', id: 'unchanged'},
          (count === 1 ? '1 entry is' : count + ' entries are') + ' the same in both.'));
}

// ---- the history of the whole store --------------------------------------------------

export async function history(main, session, page = 1) {
  const number = Math.max(1, Number(page) || 1);
  const result = await call('storeHistory', {offset: (number - 1) * kHistoryPage,
                                             limit: kHistoryPage});
  const pages = Math.max(1, Math.ceil(result.total / kHistoryPage));
  const step = (to, text, id) => to >= 1 && to <= pages ? link(text, route('history', to), {id}) :
                                                          el('span', {class: 'off'}, text);
  show(main, el('h1', {}, 'History of the store'),
       el('p', {id: 'pages'}, 'Page ' + number + ' of ' + pages + ' (' + result.total +
                                  ' versions) ', step(number - 1, 'newer', 'newer'), ' ',
          step(number + 1, 'older', 'older')),
       table(['When', 'System', 'Version', 'Who', 'What', 'Entries'], result.changes.map((v) => [
         v.time, link(v.node, route('system', v.node)),
         link(String(v.version), route('diff', v.node, Math.max(0, v.version - 1), v.version)),
         v.user, actionText(v), countsText(v)]), {id: 'history'}));
}

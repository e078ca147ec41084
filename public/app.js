// The dashboard: lists the host's containers and starts the fixed one.
// Container names and images are outside input, so every text that comes
// from the service enters the page through textContent or text nodes only.

const REFRESH_EVERY_MS = 5000;
const LIST_TIME_LIMIT_MS = 20000;

const ui = {
  start: document.getElementById('start'),
  startResult: document.getElementById('start-result'),
  list: document.getElementById('list'),
  refresh: document.getElementById('refresh'),
  refreshed: document.getElementById('refreshed'),
  listError: document.getElementById('list-error'),
  count: document.getElementById('count'),
  rows: document.getElementById('rows'),
};

// Numeric collation puts web9 before web10, as a person would.
const collator = new Intl.Collator(undefined, { numeric: true });

function clockTime(date) {
  return date.toLocaleTimeString(undefined, { hour: '2-digit', minute: '2-digit', second: '2-digit' });
}

function timeElement(date) {
  const time = document.createElement('time');
  time.dateTime = date.toISOString();
  time.textContent = clockTime(date);
  return time;
}

// A failed answer is told by its status line and the first line of its body
// (the error text); the lines after it (what the docker CLI said) are
// shown as they are, in a block of their own.
async function describeFailure(response) {
  const body = (await response.text().catch(() => '')).trim();
  const status = response.statusText ? `${response.status} ${response.statusText}` : `${response.status}`;
  const lineEnd = body.indexOf('\n');
  const first = lineEnd < 0 ? body : body.slice(0, lineEnd);
  const said = lineEnd < 0 ? '' : body.slice(lineEnd + 1).trim();
  return { summary: first ? `${status}: ${first}` : status, said };
}

// The docker CLI's own message under a failure, or nothing when it said nothing.
function toolMessage(said) {
  if (!said) return [];
  const block = document.createElement('span');
  block.className = 'tool-message';
  block.textContent = said;
  return [block];
}

// The engine refuses a second TempContainer with this in its message.
const NAME_TAKEN = /Conflict\. The container name "\/TempContainer" is already in use/;

// What to do when the start failed because TempContainer exists: free the
// name. Nothing for any other failure, whose own message says more.
function nameTakenHint(said) {
  if (!NAME_TAKEN.test(said)) return [];
  const code = (text) => {
    const element = document.createElement('code');
    element.textContent = text;
    return element;
  };
  const hint = document.createElement('span');
  hint.className = 'hint';
  // make run's private engine and its Podman are not where a plain docker
  // looks: for them make run prints the command with their address.
  hint.append('To start it again, free the name: remove the old container with ', code('docker rm TempContainer'),
    ' (for the private engine or the Podman of ', code('make run'), ', paste the line that it printed after ',
    code('to remove TempContainer from this engine, paste:'), '), or, when ', code('make run'),
    ' started its private engine, stop it and run it again (that engine starts empty).');
  return [hint];
}

// Text that may break only after "/", ":", "-" or ".", as image references
// and container names are best read, rather than inside a word.
function breakableText(text) {
  const parts = [];
  for (const piece of text.split(/(?<=[/:.-])/)) {
    if (parts.length > 0) parts.push(document.createElement('wbr'));
    parts.push(piece);
  }
  return parts;
}

// A request that got no answer at all: refused, reset or timed out.
function describeNoAnswer(error) {
  if (error.name === 'TimeoutError') return 'the service did not answer in time';
  return `the service did not answer (${error.message})`;
}

// The listing is a JSON array of {image, name}, or null when it is empty.
function parseList(text) {
  const value = JSON.parse(text);
  if (value === null) return [];
  if (!Array.isArray(value)) throw new Error('the answer is not a list');
  return value.map((item) => {
    if (item === null || typeof item !== 'object'
        || typeof item.name !== 'string' || typeof item.image !== 'string') {
      throw new Error('an entry of the list has no image or name');
    }
    return { name: item.name, image: item.image };
  });
}

function byName(a, b) {
  return collator.compare(a.name, b.name) || collator.compare(a.image, b.image);
}

function placeholderRow(text) {
  const row = document.createElement('tr');
  row.className = 'placeholder';
  const cell = row.insertCell();
  cell.colSpan = 2;
  cell.textContent = text;
  return row;
}

function containerRow(container) {
  const row = document.createElement('tr');
  const name = document.createElement('th');
  name.scope = 'row';
  name.append(...breakableText(container.name));
  row.append(name);
  row.insertCell().append(...breakableText(container.image));
  return row;
}

// Whether a listing has ever been shown. Until one has, a failed refresh
// replaces the loading line, which would otherwise stay for ever.
let listed = false;

function showList(list) {
  const rows = list.length === 0
    ? [placeholderRow('No containers')]
    : [...list].sort(byName).map(containerRow);
  ui.rows.replaceChildren(...rows);
  ui.count.textContent = list.length === 1 ? '1 container' : `${list.length} containers`;
  listed = true;
}

function showNotLoaded() {
  ui.rows.replaceChildren(placeholderRow('The list could not be loaded'));
  ui.count.textContent = 'unknown';
}

// Puts a message into a result line; parts are strings or nodes.
function showResult(line, state, ...parts) {
  line.dataset.state = state;
  line.replaceChildren(...parts);
  line.hidden = false;
}

// One round trip for the listing. A failure leaves the rows as they were.
async function loadList() {
  ui.list.setAttribute('aria-busy', 'true');
  const at = new Date();
  let problem;
  let said = '';
  try {
    const response = await fetch('/service', {
      cache: 'no-store',
      signal: AbortSignal.timeout(LIST_TIME_LIMIT_MS),
    });
    if (response.ok) {
      try {
        showList(parseList(await response.text()));
      } catch (error) {
        problem = `the answer could not be read (${error.message})`;
      }
    } else {
      ({ summary: problem, said } = await describeFailure(response));
    }
  } catch (error) {
    problem = describeNoAnswer(error);
  } finally {
    ui.list.removeAttribute('aria-busy');
  }
  if (problem === undefined) {
    ui.listError.hidden = true;
    ui.listError.replaceChildren();
    ui.refreshed.replaceChildren('Last refreshed at ', timeElement(at));
  } else {
    showResult(ui.listError, 'error', 'Refresh at ', timeElement(at), ` failed: GET /service: ${problem}`,
      ...toolMessage(said));
    if (!listed) showNotLoaded();
  }
}

// At most one listing runs at a time. A refresh asked for while one runs
// follows it, so a change made meanwhile is seen; further asks join that one.
let running = null;
let queued = null;

function refresh() {
  if (running === null) {
    running = loadList().finally(() => { running = null; });
    return running;
  }
  if (queued === null) {
    queued = running.then(() => {
      queued = null;
      return refresh();
    });
  }
  return queued;
}

async function startContainer() {
  const hadFocus = document.activeElement === ui.start;
  ui.start.disabled = true;
  showResult(ui.startResult, 'busy', 'Starting TempContainer…');
  try {
    const response = await fetch('/extension', { method: 'POST', cache: 'no-store' });
    if (response.ok) {
      const id = document.createElement('code');
      id.className = 'container-id';
      id.textContent = (await response.text()).trim();
      showResult(ui.startResult, 'ok', 'Started TempContainer with the id ', id);
    } else {
      const { summary, said } = await describeFailure(response);
      showResult(ui.startResult, 'error', `Could not start: POST /extension: ${summary}`, ...toolMessage(said),
        ...nameTakenHint(said));
    }
  } catch (error) {
    showResult(ui.startResult, 'error', `Could not start: POST /extension: ${describeNoAnswer(error)}`);
  } finally {
    ui.start.disabled = false;
    // A disabled button drops the focus; give it back to a keyboard user.
    if (hadFocus && document.activeElement === document.body) ui.start.focus();
  }
  await refresh();
}

ui.start.addEventListener('click', startContainer);
ui.refresh.addEventListener('click', () => { refresh(); });
document.addEventListener('visibilitychange', () => {
  if (!document.hidden) refresh();
});
setInterval(() => {
  if (!document.hidden && running === null) refresh();
}, REFRESH_EVERY_MS);
refresh();

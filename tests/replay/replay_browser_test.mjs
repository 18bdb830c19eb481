// SPDX-License-Identifier: MIT
// The replay pages in a real browser (headless Chromium through puppeteer-core): a simulated run of four robots, a
// run of two base stations' eight, and a --record file through proxsteer-replay. Each page must load without a
// request beyond itself and without an error on the console; at chosen steps every robot's drawn position and heading
// must be the trace's (read back from the page's state and from the canvas's pixels), each contact must flash where
// and when the trace has it begin, the readings must be those the program received in the replies, and the timeline,
// the keys and a click on a robot must do what they say. A screenshot of each page is kept in the output folder.
// Usage: node replay_browser_test.mjs --sim PROXSTEER_SIM --tool PROXSTEER_REPLAY --proxsteer PROXSTEER
//        --chromium CHROMIUM --out FOLDER
// Exit status: 0 every check passed; 1 a check failed (each said on standard error); 77 skipped, with the reason
// (no puppeteer-core installed, no chromium).
import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import { pathToFileURL } from 'node:url';

const args = {};
for (let n = 2; n + 1 < process.argv.length; n += 2) args[process.argv[n].replace(/^--/, '')] = process.argv[n + 1];
for (const name of ['sim', 'tool', 'proxsteer', 'chromium', 'out'])
  if (!args[name]) {
    console.error(`replay_browser_test: --${name} is missing`);
    process.exit(2);
  }

for (const name of ['sim', 'tool', 'proxsteer', 'out']) args[name] = path.resolve(args[name]); // runs go from a folder

function skip(why) {
  console.log('skipped: ' + why);
  process.exit(77);
}
if (!fs.existsSync(args.chromium)) skip(`no chromium at ${args.chromium} (scripts/test installs Debian's chromium)`);
let puppeteer;
try {
  puppeteer = (await import('puppeteer-core')).default;
} catch (error) {
  skip('no puppeteer-core beside this script (scripts/test installs it: npm ci in tests/replay): ' + error.message);
}

const failures = [];
let checks = 0;
function check(ok, what) {
  ++checks;
  if (!ok) {
    failures.push(what);
    console.error('FAILED: ' + what);
  }
  return ok;
}

const out = path.resolve(args.out);
const work = path.join(out, 'work');
fs.rmSync(work, { recursive: true, force: true });
fs.mkdirSync(work, { recursive: true });
const file = (name) => path.join(work, name);

function run(program, argv) {
  try {
    return execFileSync(program, argv, { cwd: work, encoding: 'utf8', stdio: ['ignore', 'pipe', 'pipe'],
      timeout: 240000 });
  } catch (error) {
    console.error(`replay_browser_test: ${program} ${argv.join(' ')} failed: ${error.stderr || error.message}`);
    process.exit(1);
  }
}

// A CSV file as rows of named cells.
function readCsv(name) {
  const [header, ...lines] = fs.readFileSync(name, 'utf8').trim().split('\n');
  const names = header.split(',');
  return lines.map((line) => Object.fromEntries(line.split(',').map((cell, n) => [names[n], cell])));
}

// The trace by frame: frame f (the step that ends at f * 10 ms) holds a row per robot.
function traceFrames(name) {
  const frames = new Map();
  for (const row of readCsv(name)) {
    const f = Math.round(Number(row.time_s) / 0.01);
    if (!frames.has(f)) frames.set(f, []);
    frames.get(f)[Number(row.robot)] = row;
  }
  return frames;
}

// ---- The runs
const sim = (argv) => run(args.sim, ['--picture', '', ...argv]);
sim(['--robots', '4', '--seconds', '12', '--seed', '2', '--replay', 'one.html', '--trace', 'one.csv', '--',
  args.proxsteer, '--record', file('one-record.csv')]);
sim(['--stations', '2', '--robots', '4', '--seconds', '6', '--seed', '5', '--replay', 'eight.html', '--trace',
  'eight.csv', '--', args.proxsteer, '--each']);
sim(['--robots', '4', '--seconds', '3', '--real-time', '--', args.proxsteer, '--each', '--record',
  file('recording.csv')]);
run(args.tool, [file('recording.csv'), '--output', file('recording.html')]);

const launchArgs = ['--disable-gpu', '--disable-dev-shm-usage'];
if (process.getuid && process.getuid() === 0) launchArgs.push('--no-sandbox'); // Chromium's sandbox refuses root
const browser = await puppeteer.launch({ executablePath: args.chromium, headless: true, args: launchArgs });

// Opens a page and watches what it asks for and what reaches its console.
async function open(name) {
  const page = await browser.newPage();
  await page.setViewport({ width: 1100, height: 900 });
  const url = pathToFileURL(file(name)).href;
  const seen = { requests: [], errors: [] };
  page.on('request', (r) => seen.requests.push(r.url()));
  page.on('console', (m) => { if (m.type() === 'error') seen.errors.push(m.text()); });
  page.on('pageerror', (e) => seen.errors.push(String(e)));
  await page.goto(url, { waitUntil: 'load' });
  await page.waitForFunction(() => window.replay && window.replay.ready, { timeout: 60000 });
  return { page, url, seen, name };
}

function checkQuiet({ url, seen, name }) {
  const elsewhere = seen.requests.filter((r) => r !== url);
  check(elsewhere.length === 0, `${name}: requests beyond the page itself: ${elsewhere.join(', ')}`);
  check(seen.errors.length === 0, `${name}: errors on the console: ${seen.errors.join(' | ')}`);
}

// The colour of the stage's pixel that holds CSS pixel (x, y), as [r, g, b]; with `around`, the whitest of the
// pixels around it too (a thin line's pixels are blended with what is under it, the more the farther it passes).
const pixel = (page, x, y, around = 0) => page.evaluate(([x, y, around]) => {
  const stage = document.getElementById('stage'), ratio = stage.width / stage.clientWidth;
  const X = Math.floor(x * ratio) - around, Y = Math.floor(y * ratio) - around, side = 2 * around + 1;
  const d = stage.getContext('2d').getImageData(X, Y, side, side).data;
  let best = [0, 0, 0];
  for (let n = 0; n < d.length; n += 4)
    if (d[n] + d[n + 1] + d[n + 2] > best[0] + best[1] + best[2]) best = [d[n], d[n + 1], d[n + 2]];
  return best;
}, [x, y, around]);
const hex = (c) => [1, 3, 5].map((n) => parseInt(c.slice(n, n + 2), 16));
const near = (a, b, tolerance) => a.every((v, n) => Math.abs(v - b[n]) <= tolerance);
const colours = ['#1f78b5', '#ff800d', '#2ba12b', '#9466bd', '#17bfcf', '#e378c2', '#bdbd21', '#0d1a80'];

// Steps spread over the run where no contact flashes and no two robots come within four radii, so that every body's
// pixels are its own.
function clearSteps(frames, contacts, count, radius) {
  const last = Math.max(...frames.keys()), chosen = [];
  for (let n = 1; n <= count; ++n) {
    for (let f = Math.max(1, Math.round(last * n / (count + 1))); f < last; ++f) {
      const rows = frames.get(f);
      const flashing = contacts.some((c) => f >= c.frame && f - c.frame < 80);
      let crowded = false;
      for (let a = 0; a < rows.length; ++a) for (let b = a + 1; b < rows.length; ++b)
        crowded ||= Math.hypot(rows[a].x_m - rows[b].x_m, rows[a].y_m - rows[b].y_m) < 4 * radius;
      if (!flashing && !crowded) { chosen.push(f); break; }
    }
  }
  return chosen;
}

// Each robot's drawn position and heading at the chosen steps against the trace: from the page's record of what it
// drew, and from the canvas (the body's colour behind the centre, the white heading tick ahead of it).
async function checkPoses(opened, frames) {
  const { page, name } = opened;
  const info = await page.evaluate(() => ({ frames: replay.frames, radius: replay.meta.body.radius,
    contacts: replay.meta.contacts, scale: replay.scale,
    grid: Object.fromEntries(replay.meta.columns.map((c) => [c.name, c.scale])) }));
  const steps = clearSteps(frames, info.contacts, 4, info.radius);
  check(steps.length >= 3, `${name}: only ${steps.length} steps clear of contacts and crowds to compare`);
  for (const f of [...steps, info.frames - 1]) {
    const drawn = await page.evaluate((f) => { replay.seek(f); return replay.drawn; }, f);
    const rows = frames.get(f);
    check(drawn.length === rows.length, `${name} step ${f}: ${drawn.length} robots drawn, the trace has ${rows.length}`);
    for (const [k, row] of rows.entries()) {
      const d = drawn[k], x = Number(row.x_m), y = Number(row.y_m), heading = Number(row.heading_deg);
      const turn = Math.abs(((d.heading - heading) % 360 + 540) % 360 - 180);
      check(Math.abs(d.x - x) <= info.grid.x + 2e-6 && Math.abs(d.y - y) <= info.grid.y + 2e-6,
        `${name} step ${f} robot ${k}: drawn at (${d.x}, ${d.y}), the trace has (${x}, ${y})`);
      check(turn <= 0.01, `${name} step ${f} robot ${k}: drawn heading ${d.heading}, the trace has ${heading}`);
      if (steps.includes(f)) {
        const [cx, cy] = await page.evaluate(([x, y]) => replay.toCanvas(x, y), [x, y]);
        const r = info.radius * info.scale, a = heading * Math.PI / 180;
        const behind = await pixel(page, cx - 0.55 * r * Math.cos(a), cy + 0.55 * r * Math.sin(a));
        const ahead = await pixel(page, cx + 0.6 * r * Math.cos(a), cy - 0.6 * r * Math.sin(a), 1);
        check(near(behind, hex(colours[k]), 40), `${name} step ${f} robot ${k}: the canvas has ${behind} behind the ` +
          `trace's centre, not the robot's colour ${colours[k]}`);
        // The tick is 2 px wide: its pixels are white blended with the body's colour, at least half way to white.
        const fromWhite = (c) => c.reduce((sum, v) => sum + 255 - v, 0);
        check(fromWhite(ahead) < fromWhite(hex(colours[k])) / 2, `${name} step ${f} robot ${k}: the canvas has ` +
          `${ahead} ahead of the trace's centre along its heading, not the white heading tick`);
      }
    }
  }
  return steps;
}

// Every contact that begins in the trace is on the page, at its step and between the same two, and flashes at its
// place then: a contact with a wall when a robot's obstacle count goes up, one between robots when two robots' counts
// go up in the same step.
async function checkContacts(opened, frames) {
  const { page, name } = opened;
  const contacts = await page.evaluate(() => replay.meta.contacts);
  const expected = [];
  const last = Math.max(...frames.keys());
  for (let f = 1; f <= last; ++f) {
    const rows = frames.get(f), before = frames.get(f - 1);
    const began = (k, column) => Number(rows[k][column]) > (before ? Number(before[k][column]) : 0);
    const touched = rows.map((_, k) => began(k, 'robot_contacts'));
    rows.forEach((_, k) => { if (began(k, 'obstacle_contacts')) expected.push(`${f} ${k} obstacle`); });
    for (let a = 0; a < rows.length; ++a) for (let b = a + 1; b < rows.length; ++b)
      if (touched[a] && touched[b]) expected.push(`${f} ${a}-${b}`);
  }
  const shown = contacts.map((c) => c.with === 'obstacle' ? `${c.frame} ${c.robot} obstacle`
    : `${c.frame} ${Math.min(c.robot, c.with)}-${Math.max(c.robot, c.with)}`);
  check(JSON.stringify([...shown].sort()) === JSON.stringify([...expected].sort()),
    `${name}: the page's contacts [${shown}] are not the trace's [${expected}]`);
  for (const c of contacts.slice(0, 6)) {
    const colour = c.with === 'obstacle' ? [0xd9, 0x1a, 0x1a] : [0xa0, 0x14, 0x9c];
    await page.evaluate((f) => replay.seek(f), c.frame);
    const [x, y] = await page.evaluate((at) => replay.toCanvas(at[0], at[1]), c.at);
    check(near(await pixel(page, x, y), colour, 30), `${name}: the contact at step ${c.frame} does not flash at its place`);
    const alone = !contacts.some((o) => o !== c && Math.abs(o.frame - c.frame) < 100);
    if (alone && c.frame > 1) {
      await page.evaluate((f) => replay.seek(f), c.frame - 1);
      check(!near(await pixel(page, x, y), colour, 30), `${name}: the contact at step ${c.frame} flashes a step early`);
    }
  }
  return contacts;
}

// The readings a frame shows are those of the replies: robot 0's k-th group row in proxsteer's recording is the
// reply after step k (a step, then its reply, for each command packet).
async function checkReadings(opened, recordFile) {
  const groups = readCsv(recordFile).filter((r) => r.kind === 'group' && r.robot === '0');
  const frames = await opened.page.evaluate(() => replay.frames);
  const compared = Math.min(groups.length, frames - 1);
  const shown = await opened.page.evaluate((n) => {
    const out = [];
    for (let f = 1; f <= n; ++f) for (let s = 0; s < 8; ++s) out.push(replay.value('proximity', 0, f, s));
    return out;
  }, compared);
  let wrong = 0, first = '';
  for (let f = 1; f <= compared; ++f)
    for (let s = 0; s < 8; ++s) {
      const cell = groups[f - 1][`prox${s}_counts`];
      if (cell !== '' && Number(cell) !== shown[(f - 1) * 8 + s]) {
        if (!wrong++) first = `step ${f} sensor ${s}: the page has ${shown[(f - 1) * 8 + s]}, the reply ${cell}`;
      }
    }
  check(compared > 100 && wrong === 0, `${opened.name}: ${wrong} readings differ from the replies' (${first}); ` +
    `${compared} steps compared`);
}

// The controls: a click on a robot picks it and shows its plots, the keys step, the timeline goes where it is
// dragged, play moves on.
async function checkControls(opened) {
  const { page, name } = opened;
  await page.evaluate(() => replay.seek(300));
  const [x, y] = await page.evaluate(() => {
    const stage = document.getElementById('stage'), r = stage.getBoundingClientRect(), d = replay.drawn[1];
    return [r.left + stage.clientLeft + d.px, r.top + stage.clientTop + d.py];
  });
  await page.mouse.click(x, y);
  check(await page.evaluate(() => replay.selected === 1 && !document.getElementById('detail').hidden),
    `${name}: a click on robot 1 did not pick it and show its plots`);
  const plotted = await page.evaluate(() => {
    const c = document.getElementById('readings'), d = c.getContext('2d').getImageData(0, 0, c.width, c.height).data;
    let coloured = 0;
    for (let n = 0; n < d.length; n += 4) if (Math.max(d[n], d[n + 1], d[n + 2]) - Math.min(d[n], d[n + 1], d[n + 2]) > 60) ++coloured;
    return coloured;
  });
  check(plotted > 200, `${name}: the readings plot shows no coloured line (${plotted} coloured pixels)`);
  await page.keyboard.press('ArrowRight');
  check(await page.evaluate(() => replay.frame) === 301, `${name}: the right arrow key did not step on by one`);
  await page.keyboard.down('Shift');
  await page.keyboard.press('ArrowLeft');
  await page.keyboard.up('Shift');
  check(await page.evaluate(() => replay.frame) === 201, `${name}: Shift and the left arrow did not step back 1 s`);
  const timeline = await (await page.$('#timeline')).boundingBox();
  await page.mouse.click(timeline.x + timeline.width / 2, timeline.y + timeline.height / 2);
  const middle = await page.evaluate(() => [replay.frame, replay.frames]);
  check(Math.abs(middle[0] - (middle[1] - 1) / 2) <= (middle[1] - 1) * 0.01,
    `${name}: a click in the timeline's middle went to step ${middle[0]} of ${middle[1] - 1}`);
  await page.select('#speed', '5');
  await page.click('#play');
  await new Promise((done) => setTimeout(done, 600));
  const played = await page.evaluate(() => { const f = replay.frame; replay.pause(); return f; });
  check(played > middle[0], `${name}: playing did not move on from step ${middle[0]}`);
}

async function screenshot(page, name) {
  const where = path.join(out, name);
  await page.screenshot({ path: where, fullPage: true });
  console.log('screenshot: ' + where);
}

try {
  const oneTrace = traceFrames(file('one.csv'));
  const one = await open('one.html');
  await checkPoses(one, oneTrace);
  const contacts = await checkContacts(one, oneTrace);
  await checkReadings(one, file('one-record.csv'));
  await checkControls(one);
  checkQuiet(one);
  // The second before the first contact between robots, the robot that touched chosen.
  const meeting = contacts.find((c) => c.with !== 'obstacle') || contacts[0];
  await one.page.evaluate((c) => { replay.seek(c ? Math.max(0, c.frame - 30) : 600); replay.select(c ? c.robot : 0); },
    meeting);
  await screenshot(one.page, 'replay-one-station.png');

  const eight = await open('eight.html');
  await checkPoses(eight, traceFrames(file('eight.csv')));
  await checkContacts(eight, traceFrames(file('eight.csv')));
  checkQuiet(eight);
  await eight.page.evaluate(() => { replay.seek(400); replay.select(5); });
  await screenshot(eight.page, 'replay-two-stations.png');

  // The recording: what each robot drew at a frame is its latest reading and speeds at or before that time.
  const recording = await open('recording.html');
  const rows = readCsv(file('recording.csv'));
  const notice = await recording.page.evaluate(() => document.getElementById('notice').textContent);
  check(/No positions/.test(notice), `recording: the page does not say it has no positions: '${notice}'`);
  const frames = await recording.page.evaluate(() => replay.frames);
  for (const f of [Math.round(frames * 0.3), Math.round(frames * 0.6), frames - 1]) {
    const drawn = await recording.page.evaluate((f) => { replay.seek(f); return replay.drawn; }, f);
    for (const [k, d] of drawn.entries()) {
      const expect = { proximity: Array(8).fill(0), right: 0, left: 0 };
      for (const r of rows) {
        if (Number(r.robot) !== k || Math.max(0, Math.ceil(Number(r.time_s) / 0.01 - 1e-6)) > f) continue;
        if (r.kind === 'group') for (let s = 0; s < 8; ++s) if (r[`prox${s}_counts`] !== '') expect.proximity[s] = Number(r[`prox${s}_counts`]);
        if (r.kind === 'command' || r.kind === 'stop') Object.assign(expect, { right: Number(r.right_speed_units), left: Number(r.left_speed_units) });
      }
      const got = { proximity: d.proximity, right: d.right, left: d.left };
      check(JSON.stringify(got) === JSON.stringify(expect),
        `recording frame ${f} robot ${k}: drawn ${JSON.stringify(got)}, the recording has ${JSON.stringify(expect)}`);
    }
  }
  checkQuiet(recording);
  await recording.page.evaluate((f) => { replay.seek(f); replay.select(0); }, Math.round(frames * 0.6));
  await screenshot(recording.page, 'replay-recording.png');
} finally {
  await browser.close();
}

console.log(`${checks} checks, ${failures.length} failed`);
process.exit(failures.length ? 1 : 0);

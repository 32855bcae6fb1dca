// The "Show" panel in the real Chromium while the simulator plays its show into the real connector
// with a stalled timecode and a jump back, and the cloud stand-in drops the link: each shows on the
// page, in its words and numbers, within 2 s. Desktop and phone screenshots go to the artifacts.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { existsSync, mkdirSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { freePort, openBrowser } from './browser_support.mjs';

const frontendDir = process.env.LT_FRONTEND_DIR;
const binDir = process.env.LT_BIN_DIR;
const artifacts = process.env.LT_ARTIFACTS_DIR ?? join(tmpdir(), 'lumitrove-web-artifacts');
assert.ok(frontendDir && binDir, 'LT_FRONTEND_DIR and LT_BIN_DIR must be set');
const SHOWN_WITHIN = 2000;  // ms from the fault to the page

const work = mkdtempSync(join(tmpdir(), 'lt-show-health-'));
const children = [];
let cloud;
let context;
let page;
let cloudPort, apiPort, webPort;

// A program whose output is collected; `ready` resolves once a line containing `marker` appeared.
function run(name, args, env, marker) {
  const child = spawn(join(binDir, name), args, { env, stdio: ['pipe', 'pipe', 'pipe'] });
  children.push(child);
  child.out = '';
  child.waitFor = (text, ms = 30000) =>
    new Promise((resolve, reject) => {
      if (child.out.includes(text)) return resolve();
      const timer = setTimeout(() => reject(new Error(`${name}: no "${text}" within ${ms} ms:\n${child.out}`)), ms);
      const check = () => {
        if (child.out.includes(text)) {
          clearTimeout(timer);
          child.stdout.off('data', check);
          resolve();
        }
      };
      child.stdout.on('data', check);
    });
  child.stdout.on('data', (d) => (child.out += d));
  child.stderr.on('data', (d) => (child.out += d));
  child.exited = new Promise((resolve) => child.on('exit', (code) => resolve(code)));
  return marker ? child.waitFor(marker).then(() => child) : Promise.resolve(child);
}

function env() {
  return {
    PATH: '/usr/bin:/bin',
    HOME: join(work, 'home'),
    ProgramData: join(work, 'pd'),
    LOCALAPPDATA: join(work, 'la'),
    LUMITROVE_REGISTRY: join(work, 'lor', 'registry.ini'),
    LUMITROVE_CLOUD_URL: `wss://127.0.0.1:${cloudPort}/connector/`,
    LUMITROVE_TIME_SERVER: `127.0.0.1:${cloudPort}`,
    SSL_CERT_FILE: join(work, 'cloud', 'ca.pem'),
    PORT: String(webPort),
  };
}

const warnings = () => page.getByTestId('show-warnings');

// Waits until the element's text contains `text`, measuring from `since`.
async function shownWithin(locator, text, since, what) {
  await locator.filter({ hasText: text }).first().waitFor({ timeout: 15000 });
  const took = Date.now() - since;
  assert.ok(took <= SHOWN_WITHIN, `${what} took ${took} ms to show`);
}

before(async () => {
  [cloudPort, apiPort, webPort] = await Promise.all([freePort(), freePort(), freePort()]);
  for (const dir of ['home', 'la/lumitrove']) mkdirSync(join(work, dir), { recursive: true });
  const install = await run('lumitrove-lor-sim', ['install', '--root', join(work, 'lor')], env());
  assert.equal(await install.exited, 0, install.out);
  cloud = await run(
    'lumitrove-cloud-standin',
    ['--state', join(work, 'cloud'), '--port', String(cloudPort), '--token', 'show-token'],
    env(),
    '"listening"',
  );
  writeFileSync(
    join(work, 'la', 'lumitrove', 'plugin.fpp-lumitrove'),
    `Token = show-token\nLOR_APIEndpoint = 127.0.0.1:${apiPort}\n`,
  );
  const connector = await run('lumitrove-lor', [], env());
  const log = join(work, 'pd', 'Lumitrove', 'LOR', 'logs', 'connector.log');
  for (const end = Date.now() + 30000; !(existsSync(log) && readFileSync(log, 'utf8').includes(`http://localhost:${webPort}`)); ) {
    assert.ok(Date.now() < end, `the connector's page did not start:\n${connector.out}`);
    await new Promise((r) => setTimeout(r, 50));
  }

  ({ context, page } = await openBrowser(frontendDir, join(work, 'profile')));
  await page.goto(`http://localhost:${webPort}`);
});

after(async () => {
  cloud?.stdin.write('quit\n');
  await context?.close();
  for (const c of children) if (c.exitCode === null) c.kill('SIGTERM');
  await Promise.all(children.map((c) => Promise.race([c.exited, new Promise((r) => setTimeout(r, 5000))])));
  for (const c of children) if (c.exitCode === null) c.kill('SIGKILL');
  rmSync(work, { recursive: true, force: true });
});

test('the panel shows the link up, the show\'s songs and no timecode yet', async () => {
  await page.getByTestId('link-state').filter({ hasText: 'Connected for' }).waitFor({ timeout: 15000 });
  assert.equal(await page.getByTestId('show-state').textContent(), 'Stopped');
  assert.equal(await page.getByTestId('tc-age').textContent(), 'none yet');
  assert.equal(await page.getByTestId('cat-missing').textContent(), '0');
});

test('a stall, a jump back and a cloud drop each show within 2 s', async () => {
  const play = await run(
    'lumitrove-lor-sim',
    ['play', '--root', join(work, 'lor'), '--api-port', String(apiPort), '--start', '8',
      '--stall', '10:4', '--jump', '14:-3', '--target', '127.0.0.1:6454'],
    env(),
  );
  await page.getByTestId('now-title').filter({ hasText: 'JingleBells' }).waitFor({ timeout: 15000 });
  await page.getByTestId('show-state').filter({ hasText: 'Playing' }).waitFor();
  assert.match(await page.getByTestId('position-text').textContent(), /^0:(0[89]|1[0-9])/);

  await play.waitFor('stalling at 00:00:10:00');
  const stalledAt = Date.now();
  await shownWithin(warnings(), 'while JingleBells is playing', stalledAt, 'the stall warning');
  assert.match(await warnings().textContent(), /Timecode stopped \d+ s ago while JingleBells is playing/);
  assert.equal(await page.getByTestId('show-state').textContent(), 'Timecode stalled');
  // A machine too busy to send a frame on time may add a stall of its own.
  assert.ok(Number(await page.getByTestId('tc-stalls').textContent()) >= 1);
  // Seen mid-stall, as someone would who looks at the page then.
  mkdirSync(artifacts, { recursive: true });
  await page.screenshot({ path: join(artifacts, 'show-desktop-stalled.png'), fullPage: true });

  await play.waitFor('jumping from 00:00:14:00 to 00:00:11:00');
  const jumpedAt = Date.now();
  await shownWithin(warnings(), 'Timecode jumped back 3.0 s', jumpedAt, 'the jump warning');
  assert.equal(await page.getByTestId('tc-jumps').textContent(), '1 / 0');

  cloud.stdin.write('drop\n');
  const droppedAt = Date.now();
  await shownWithin(page.getByTestId('link-close'), '1006', droppedAt, 'the dropped link');
  // The link comes back after its first back-off of 1 to 2 s, and the page says it dropped once.
  await warnings().filter({ hasText: 'The cloud link dropped once in the last hour' }).waitFor({ timeout: 8000 });
  assert.equal(await page.getByTestId('link-drops').textContent(), '1 / 1');
  await page.getByTestId('link-state').filter({ hasText: 'Connected for' }).waitFor({ timeout: 8000 });

  await page.screenshot({ path: join(artifacts, 'show-desktop.png'), fullPage: true });
  await page.setViewportSize({ width: 390, height: 844 });
  // Usable on a phone: nothing is wider than the screen, the panel's blocks stack.
  const overflow = await page.evaluate(() => document.documentElement.scrollWidth - window.innerWidth);
  assert.ok(overflow <= 0, `the page is ${overflow} px wider than the phone`);
  await page.screenshot({ path: join(artifacts, 'show-phone.png'), fullPage: true });

  play.kill('SIGINT');
  assert.equal(await play.exited, 0, play.out);
});

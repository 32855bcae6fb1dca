// Browser tests of the configuration page against a running configuration server.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { mkdirSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { freePort, openBrowser } from './browser_support.mjs';

const frontendDir = process.env.LT_FRONTEND_DIR;
const serverBin = process.env.LT_WEB_TESTSERVER;
const artifacts = process.env.LT_ARTIFACTS_DIR ?? join(tmpdir(), 'lumitrove-web-artifacts');
assert.ok(frontendDir && serverBin, 'LT_FRONTEND_DIR and LT_WEB_TESTSERVER must be set');

const work = mkdtempSync(join(tmpdir(), 'lt-web-browser-'));
const logDir = join(work, 'programdata', 'Lumitrove', 'LOR', 'logs');
const settingsFile = join(work, 'appdata', 'lumitrove', 'plugin.fpp-lumitrove');
let server;
let serverExit;
let context;
let page;
let baseUrl;
const requests = [];
// The machine's interfaces as the page is told them: a network namespace has none worth showing.
const NETWORKS = [
  { name: 'eth0', ip: '192.168.1.20' },
  { name: 'wlan0', ip: '10.0.0.5' },
];

function startServer(port) {
  const child = spawn(serverBin, [], {
    env: {
      ...process.env,
      PORT: String(port),
      LOCALAPPDATA: join(work, 'appdata'),
      ProgramData: join(work, 'programdata'),
      LUMITROVE_SUPPORT_URL: 'https://127.0.0.1:9/support-upload',
    },
    stdio: ['ignore', 'pipe', 'pipe'],
  });
  let out = '';
  serverExit = new Promise((resolve) => child.on('exit', (code) => resolve({ code, out })));
  return new Promise((resolve, reject) => {
    const timer = setTimeout(() => reject(new Error(`server did not start:\n${out}`)), 15000);
    child.stdout.on('data', (d) => {
      out += d;
      if (out.includes('Server is running on http://localhost:')) {
        clearTimeout(timer);
        resolve(child);
      }
    });
    child.stderr.on('data', (d) => (out += d));
    child.on('exit', (code) => reject(new Error(`server exited with ${code}:\n${out}`)));
  });
}

async function until(cond, what, ms = 5000) {
  const end = Date.now() + ms;
  while (!cond()) {
    if (Date.now() > end) throw new Error(`timed out waiting for ${what}`);
    await new Promise((r) => setTimeout(r, 20));
  }
}

const toast = (text) => page.locator('.toast', { hasText: text });
const posted = (path) => requests.filter((r) => r.method === 'POST' && r.path === path);

before(async () => {
  mkdirSync(logDir, { recursive: true });
  const lines = [];
  for (let i = 1; i <= 150; i++) lines.push(`2025/01/31 18:04:${String(i % 60).padStart(2, '0')} INFO Sample log line ${i}`);
  writeFileSync(join(logDir, 'connector.log'), lines.join('\n') + '\n');
  // An interface saved earlier that this machine no longer has.
  mkdirSync(join(work, 'appdata', 'lumitrove'), { recursive: true });
  writeFileSync(settingsFile, 'Interface = usb0\n');
  const port = await freePort();
  baseUrl = `http://localhost:${port}`;
  server = await startServer(port);

  ({ context, page } = await openBrowser(frontendDir, join(work, 'profile')));
  page.on('request', (r) => {
    const u = new URL(r.url());
    requests.push({ method: r.method(), path: u.pathname, body: r.postData() });
  });
  await page.route('**/api/get-networks', (route) =>
    route.fulfill({ status: 200, contentType: 'application/json', body: JSON.stringify(NETWORKS) }),
  );
  // The page's 5-second poll runs on a clock the test moves.
  await page.clock.install();
  await page.goto(baseUrl);
});

after(async () => {
  await context?.close();
  if (server && server.exitCode === null) server.kill('SIGKILL');
  rmSync(work, { recursive: true, force: true });
});

test('the page loads, shows the status and the end of the log, and polls', async () => {
  assert.equal(await page.title(), 'Lumitrove Plugin Config');
  await page.getByText('Lumitrove Plugin Configuration').waitFor();
  await page.getByText('Disconnected', { exact: true }).waitFor();
  await page.getByTestId('connector-version').getByText('1.3.3').waitFor();
  assert.equal(await page.getByTestId('connector-type').textContent(), 'LOR');
  assert.equal(await page.getByTestId('files').textContent(), '3 / 10 (70% uploaded)');
  assert.equal(await page.getByTestId('current-file').textContent(), 'Carol of the Bells.loredit');

  const log = page.locator('#log');
  for (const end = Date.now() + 5000; !(await log.inputValue()).includes('Sample log line 150'); ) {
    assert.ok(Date.now() < end, 'the log arrives');
    await new Promise((r) => setTimeout(r, 20));
  }
  const value = await log.inputValue();
  assert.equal(value.split('\n').length, 100);
  const atEnd = await log.evaluate((el) => el.scrollTop + el.clientHeight >= el.scrollHeight - 2);
  assert.ok(atEnd, 'the log area is scrolled to its end');
  assert.ok(await page.locator('#log-level').isHidden(), 'the log-level control is hidden');

  const statusCalls = () => requests.filter((r) => r.path === '/api/status').length;
  const before = statusCalls();
  await page.clock.runFor(5000);
  await until(() => statusCalls() > before, 'a status poll after 5 seconds');
  assert.equal(requests.filter((r) => r.path === '/api/get-networks').length, 1, 'interfaces are fetched once');
});

test('the interface list offers Default, the machine\'s interfaces and a saved one that is gone', async () => {
  const options = page.locator('#interface option:not([disabled])');
  assert.deepEqual(await options.allTextContents(), [
    'Default',
    'eth0 (192.168.1.20)',
    'wlan0 (10.0.0.5)',
    'usb0 (not present)',
  ]);
  assert.deepEqual(await options.evaluateAll((els) => els.map((e) => e.value)), ['Default', 'eth0', 'wlan0', 'usb0']);
  assert.equal(await page.locator('#interface').inputValue(), 'usb0');
  await page.locator('#interface').selectOption('wlan0');
  assert.equal(await page.locator('#interface').inputValue(), 'wlan0');
  await page.locator('#interface').selectOption('usb0');
  assert.equal(await page.locator('#interface').inputValue(), 'usb0');
});

test('saving an empty token is refused on the page', async () => {
  await page.getByRole('button', { name: 'Save Token' }).click();
  await toast('Token cannot be empty.').waitFor();
  assert.equal(posted('/api/save-token').length, 0);
  await toast('Token cannot be empty.').click();
  await toast('Token cannot be empty.').waitFor({ state: 'detached' });
});

test('saving a token stores it and the badge follows the connection', async () => {
  await page.locator('#token').fill('pw-test-token-123');
  assert.equal(await page.locator('#token').getAttribute('type'), 'password');
  await page.getByRole('button', { name: 'Save Token' }).click();
  await toast('Token saved successfully! Connecting...').waitFor();
  assert.match(readFileSync(settingsFile, 'utf8'), /^Token = pw-test-token-123$/m);
  await page.clock.runFor(5000);
  await page.getByText('Connected', { exact: true }).waitFor();
});

test('the support dialog checks the address before sending', async () => {
  await page.getByRole('button', { name: 'Upload to Support' }).click();
  const dialog = page.getByRole('dialog');
  await dialog.getByText('Your log file will be uploaded to Lumitrove support').waitFor();
  await dialog.getByRole('button', { name: 'Begin Upload' }).click();
  await toast('Email address is required.').waitFor();
  await page.locator('#support-email').fill('someone@example');
  await dialog.getByRole('button', { name: 'Begin Upload' }).click();
  await toast('Please enter a valid email address.').waitFor();
  assert.equal(posted('/api/upload-support').length, 0);

  const box = await dialog.boundingBox();
  assert.ok(box.y + box.height < 900 - 50, 'a centred dialog on a wide screen');
  await page.screenshot({ path: join(artifacts, 'config-desktop-support-dialog.png') });
  await dialog.getByRole('button', { name: 'Cancel' }).click();
  await dialog.waitFor({ state: 'detached' });
});

test('screenshots at desktop and phone widths, and the drawer at 640 px', async () => {
  mkdirSync(artifacts, { recursive: true });
  await page.clock.runFor(6000); // let the notices go
  await page.screenshot({ path: join(artifacts, 'config-desktop.png'), fullPage: true });

  await page.setViewportSize({ width: 640, height: 900 });
  await page.getByRole('button', { name: 'Upload to Support' }).click();
  const dialog = page.getByRole('dialog');
  await dialog.waitFor();
  await page.clock.runFor(1000);
  // The slide-up animation runs on the real clock: wait until it has finished, however slow the machine.
  await dialog.evaluate((el) => Promise.all(el.getAnimations({ subtree: true }).map((a) => a.finished)));
  const box = await dialog.boundingBox();
  assert.equal(Math.round(box.width), 640, 'the drawer spans the screen');
  assert.equal(Math.round(box.y + box.height), 900, 'the drawer sits on the bottom edge');
  await page.setViewportSize({ width: 390, height: 844 });
  await page.waitForTimeout(100);
  await page.screenshot({ path: join(artifacts, 'config-phone-drawer.png') });
  await dialog.getByRole('button', { name: 'Cancel' }).click();
  await page.screenshot({ path: join(artifacts, 'config-phone.png'), fullPage: true });
  await page.setViewportSize({ width: 1280, height: 900 });
});

test('a refusal from the server reaches the user as its text', async () => {
  await page.route('**/api/save-network', (route) =>
    route.fulfill({ status: 500, contentType: 'text/plain; charset=utf-8', body: 'Internal error\n' }),
  );
  await page.getByRole('button', { name: 'Save Interface' }).click();
  await toast('Error saving network interface: Internal error').waitFor();
  await page.unroute('**/api/save-network');
  await page.getByRole('button', { name: 'Save Interface' }).click();
  await toast('Network interface saved successfully! Please restart device to make change effective.').waitFor();
});

test('stopping the connector shows Disconnected at the next poll', async () => {
  server.kill('SIGTERM');
  const { code, out } = await serverExit;
  assert.equal(code, 0);
  assert.match(out, /Shutting down server\.\.\./);
  assert.match(out, /Server exiting/);
  assert.doesNotMatch(out, /pw-test-token-123/, 'the token never reaches the log');
  await page.clock.runFor(5000);
  await page.getByText('Disconnected', { exact: true }).waitFor();
});

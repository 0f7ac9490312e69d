// Drives the center's admin console (/admin) in a real headless Chromium
// against a real `lodestash center` process on a loopback port.
// Usage: node admin_console.test.mjs <path to lodestash> [screenshot.png]
import { spawn } from 'node:child_process';
import crypto from 'node:crypto';
import fs from 'node:fs';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';
import assert from 'node:assert/strict';

// CI sets LODESTASH_SKIP_CODE=1 so a missing browser fails instead of skipping.
const SKIP = Number(process.env.LODESTASH_SKIP_CODE || 77);
const bin = process.argv[2];
const shot = process.argv[3] || path.join(os.tmpdir(), 'lodestash-admin-console.png');
const chromiumPath = process.env.CHROMIUM || '/usr/bin/chromium';
let chromium;
try {
  ({ chromium } = await import('playwright-core'));
} catch {
  console.log('playwright-core is not installed (npm ci in tests/browser): skipped');
  process.exit(SKIP);
}
if (!fs.existsSync(chromiumPath)) {
  console.log(`${chromiumPath} not found: skipped`);
  process.exit(SKIP);
}

const TOKEN = 'browser-test-token';
const tmp = fs.mkdtempSync(path.join(os.tmpdir(), 'center-browser-'));

function freePort() {
  return new Promise((resolve) => {
    const s = net.createServer();
    s.listen(0, '127.0.0.1', () => { const p = s.address().port; s.close(() => resolve(p)); });
  });
}

const port = await freePort();
const base = `http://127.0.0.1:${port}`;
const center = spawn(bin, ['center', '-data', path.join(tmp, 'data'), '-http-port', String(port),
  '-admin-token', TOKEN], { stdio: ['ignore', 'pipe', 'pipe'] });
let centerOut = '';
center.stdout.on('data', (d) => { centerOut += d; });
center.stderr.on('data', (d) => { centerOut += d; });

let browser;
async function cleanup() {
  if (browser) await browser.close().catch(() => {});
  center.kill('SIGTERM');
  fs.rmSync(tmp, { recursive: true, force: true });
}

// A box's signing identity: signed requests as the box client makes them.
function newKey() {
  const { publicKey, privateKey } = crypto.generateKeyPairSync('ed25519');
  const pub = Buffer.from(publicKey.export({ format: 'jwk' }).x, 'base64url').toString('hex');
  const sign = (parts) => crypto.sign(null, Buffer.concat(parts.map((p) => Buffer.concat([Buffer.from(String(p)), Buffer.from([0])]))), privateKey).toString('hex');
  return { pub, sign };
}
async function call(method, p, body, admin) {
  const headers = { 'Content-Type': 'application/json' };
  if (admin) headers.Authorization = 'Bearer ' + TOKEN;
  const res = await fetch(base + p, { method, headers, body: body && JSON.stringify(body) });
  const data = await res.json().catch(() => null);
  if (!res.ok) throw new Error(`${method} ${p}: ${res.status} ${JSON.stringify(data)}`);
  return data;
}
const now = () => Math.floor(Date.now() / 1000);
async function register(k) {
  const ts = now();
  return call('POST', '/api/v1/accounts/register', { pubkey: k.pub, timestamp: ts, signature: k.sign([k.pub, ts]) });
}
async function tokenRequest(k, kind, amount) {
  const ts = now();
  return call('POST', '/api/v1/token-requests', { pubkey: k.pub, kind, amount, timestamp: ts,
    signature: k.sign([k.pub, kind, amount, ts]) });
}
async function ticket(k, subject, body, attachment) {
  const ts = now();
  return call('POST', '/api/v1/tickets', { pubkey: k.pub, subject, body, attachment, timestamp: ts,
    signature: k.sign([k.pub, subject, body, ts]) });
}

try {
  for (let i = 0; ; i++) {
    try { await call('GET', '/api/v1/official-nodes'); break; } catch (e) {
      if (i > 100) throw new Error('center did not start: ' + centerOut);
      await new Promise((r) => setTimeout(r, 100));
    }
  }
  const alice = newKey(); const bob = newKey();
  await register(alice); await register(bob);
  await tokenRequest(alice, 'buy', 250);   // T1
  await tokenRequest(bob, 'sell', 100);    // T2
  // A 1x1 PNG as the attachment; the subject tries to inject markup.
  const png = 'iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mNk+M9QDwADhgGAWjR9awAAAABJRU5ErkJggg==';
  await ticket(alice, 'Upload stuck <img src=x onerror="window.pwned=1">', 'It stops at 40% & never ends',
    { filename: 'shot.png', content_type: 'image/png', data_base64: png });

  // A fresh profile folder (--user-data-dir) for every run.
  browser = await chromium.launchPersistentContext(path.join(tmp, 'profile'), {
    executablePath: chromiumPath,
    headless: true,
    viewport: { width: 1280, height: 900 },
    args: ['--headless', '--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run',
      '--disable-background-networking', '--disable-component-update', '--disable-sync'],
  });
  const page = browser.pages()[0] || await browser.newPage();
  const errors = [];
  page.on('pageerror', (e) => errors.push(e.message));
  // Prompts and confirmations are answered from this queue, in order.
  const answers = [];
  page.on('dialog', async (d) => {
    if (d.type() === 'prompt') await d.accept(answers.shift() ?? '');
    else await d.accept();
  });

  await page.goto(base + '/admin');
  assert.equal(await page.title(), 'lodestash center — admin');
  // Without a token nothing loads; a wrong one shows the center's error.
  await page.fill('#token', 'wrong');
  await page.click('#saveToken');
  await page.waitForFunction(() => document.querySelector('#msg').textContent.startsWith('failed: '));
  assert.match(await page.textContent('#msg'), /missing or invalid admin token/);

  await page.fill('#token', TOKEN);
  await page.click('#saveToken');
  await page.waitForFunction(() => document.querySelector('#cAccounts').textContent === '2');
  await page.waitForFunction(() => document.querySelector('#cPending').textContent === '2');
  assert.equal(await page.evaluate(() => sessionStorage.getItem('lodestash_admin_token')), TOKEN);

  // Adjust alice's balance by -300.
  const row = (pub) => page.locator('#accounts tr', { hasText: pub.slice(0, 8) });
  answers.push('-300', 'refund test');
  await row(alice.pub).locator('button', { hasText: 'Adjust' }).click();
  await page.waitForFunction(() => /new balance of .*: 700/.test(document.querySelector('#msg').textContent));

  // Promote bob to official, then demote him.
  answers.push('12D3KooWBobPeer', ' /ip4/10.0.0.2/tcp/4001 , ,/ip4/10.0.0.2/udp/4001/quic ');
  await row(bob.pub).locator('button', { hasText: 'Promote' }).click();
  await row(bob.pub).locator('.badge', { hasText: 'official' }).waitFor();
  const nodes = await call('GET', '/api/v1/official-nodes');
  assert.deepEqual(nodes.nodes, [{ pubkey: bob.pub, peer_id: '12D3KooWBobPeer',
    multiaddrs: ['/ip4/10.0.0.2/tcp/4001', '/ip4/10.0.0.2/udp/4001/quic'] }]);
  await row(bob.pub).locator('button', { hasText: 'Demote' }).click();
  await row(bob.pub).locator('button', { hasText: 'Promote' }).waitFor();
  assert.deepEqual((await call('GET', '/api/v1/official-nodes')).nodes, []);

  // Token requests: approve the buy, reject the sell.
  await page.click('nav button[data-tab="requests"]');
  answers.push('');  // empty reason: the verb is used
  await page.locator('#requests tr', { hasText: 'T1' }).locator('button', { hasText: 'Approve' }).click();
  await page.locator('#requests tr', { hasText: 'T1' }).locator('.badge', { hasText: 'approved' }).waitFor();
  answers.push('not now');
  await page.locator('#requests tr', { hasText: 'T2' }).locator('button', { hasText: 'Reject' }).click();
  await page.locator('#requests tr', { hasText: 'T2' }).locator('.badge', { hasText: 'rejected' }).waitFor();
  const reqs = (await call('GET', '/api/v1/admin/token-requests', undefined, true)).requests;
  assert.equal(reqs.find((r) => r.id === 'T1').reason, 'approved');
  assert.equal(reqs.find((r) => r.id === 'T2').reason, 'not now');
  await page.waitForFunction(() => document.querySelector('#cPending').textContent === '0');

  // Download URL.
  await page.click('nav button[data-tab="settings"]');
  await page.locator('#settings .grid').waitFor();
  await page.fill('#downloadUrl', '  https://dl.example/lodestash.zip  ');
  await page.click('#saveUrl');
  await page.waitForFunction(() => /download URL saved/.test(document.querySelector('#msg').textContent));
  assert.equal((await call('GET', '/api/v1/admin/config', undefined, true)).download_url, 'https://dl.example/lodestash.zip');
  assert.match(fs.readFileSync(path.join(tmp, 'data', 'center.yaml'), 'utf8'), /download_url: https:\/\/dl.example\/lodestash.zip/);

  // Publish a critical release.
  await page.click('nav button[data-tab="releases"]');
  await page.fill('#relVersion', '2026-08-18.34');
  await page.check('#relCritical');
  await page.fill('#relChangelog', 'Fixes <uploads> & more');
  await page.click('#publish');
  await page.locator('#releases tr', { hasText: '2026-08-18.34' }).waitFor();
  assert.match(await page.textContent('#releases'), /Fixes <uploads> & more/);
  assert.equal((await call('GET', '/api/v1/releases/latest')).min_supported_version, '2026-08-18.34');

  // Tickets: markup from users is shown as text, the image inline; reply and close.
  await page.click('nav button[data-tab="tickets"]');
  await page.locator('.ticket').first().waitFor();
  assert.match(await page.textContent('.ticket h3'), /<img src=x onerror=/);
  assert.equal(await page.locator('.ticket img[src="x"]').count(), 0);
  assert.equal(await page.locator('.ticket .m img[src^="data:image/png;base64,"]').count(), 1);
  await page.fill('#reply-0', 'Looking into it.');
  await page.click('button[data-act="reply"]');
  await page.locator('.ticket .m.admin', { hasText: 'Looking into it.' }).waitFor();
  await page.click('button[data-act="toggle"]');
  await page.locator('.ticket .badge', { hasText: 'closed' }).waitFor();
  const t = (await call('GET', '/api/v1/admin/tickets', undefined, true)).tickets[0];
  assert.equal(t.status, 'closed');
  assert.equal(t.messages[1].from, 'admin');

  await page.click('nav button[data-tab="accounts"]');
  await page.click('#refresh');
  await page.waitForFunction(() => document.querySelector('#msg').textContent.startsWith('updated'));
  await page.screenshot({ path: shot, fullPage: true });
  await page.click('nav button[data-tab="tickets"]');
  await page.screenshot({ path: shot.replace(/\.png$/, '-tickets.png'), fullPage: true });

  assert.equal(await page.evaluate(() => window.pwned), undefined);
  assert.deepEqual(errors, []);
  console.log('admin console: all checks passed; screenshot at ' + shot);
  await cleanup();
} catch (e) {
  console.error(e);
  console.error('center output:\n' + centerOut);
  await cleanup();
  process.exit(1);
}

// Drives the box's browser application (static/index.html) in a real headless
// Chromium against real `lodestash gui` boxes on a loopback network: a center,
// an official node and two providers started by scripts/devnet.sh.
//
// Usage: node box_ui.test.mjs <lodestash> <devnet.sh> [screenshot folder]
//
// The steps build on each other (the files uploaded early are previewed,
// downloaded, deleted and recovered later), so the first failing step ends
// the run. Screenshots of every screen at 1280x800 and 390x844 are left in
// the screenshot folder.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import http from 'node:http';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { adminCall, freePort, startDevnet, startGui } from './lib/box_net.mjs';

const SKIP = Number(process.env.LODESTASH_SKIP_CODE || 77);
const [bin, devnetScript] = process.argv.slice(2, 4);
const here = path.dirname(fileURLToPath(import.meta.url));
const shotDir = process.argv[4] || path.join(os.tmpdir(), 'lodestash-box-ui');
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

// Upper bounds only: every wait below ends as soon as its event happens.
const START_LIMIT = 240_000;
const REPLICATION_LIMIT = 300_000;
const UI_LIMIT = 30_000;

// The 184 text keys both language tables must hold.
const TEXT_KEYS = `loading setup_title setup_subtitle label_passphrase label_confirm_passphrase label_p2p_port btn_create
link_goto_recover recover_title recover_subtitle label_mnemonic label_new_passphrase btn_recover link_goto_setup mnemonic_title
mnemonic_subtitle btn_copy mnemonic_confirm_label btn_continue err_invalid_mnemonic unlock_title unlock_subtitle btn_unlock
btn_lock h2_settings btn_set h2_space space_usage_text label_cache_retention cache_retention_days_suffix cache_retention_hint
btn_clear_cache confirm_clear_cache cache_clear_status cache_retention_saved h2_provide_space label_provide_enable
label_reserve_network label_reserve_value confirm_disable_share confirm_reduce_share space_stored_at available_disk_space
fb_upload_files fb_upload_folder fb_dropzone_hint space_root status_waiting_peers status_waiting_capacity
status_insufficient_balance status_downloading status_uploading_detail status_deleting folder_synced folder_replicating
folder_network_only uploading_progress upload_failed upload_phase_checking_balance upload_phase_checking_candidates
upload_phase_checking_candidates_detail upload_phase_checking_capacity err_insufficient_capacity
err_insufficient_capacity_detail err_insufficient_balance err_aggregate_capacity err_aggregate_capacity_detail
alert_choose_file_first files_empty file_state_detail local_cache_yes local_cache_no link_download btn_delete
confirm_delete_file confirm_delete_folder confirm_delete_multiple delete_failed delete_failed_multiple selection_count
btn_clear_selection h2_peers h2_language th_peer_id th_address th_type peer_storage_checking peer_storage_yes
peer_storage_yes_official peer_storage_no peer_is_coordinator peer_is_self peer_via_relay peer_hole_punched
reach_public reach_private peers_never_self peers_no_storage_hint
preview_too_large preview_failed preview_unavailable err_passphrase_short err_passphrase_mismatch err_already_initialized
err_not_initialized err_wrong_passphrase err_locked err_capacity_invalid available_disk_space_short err_path_required
err_capacity_exceeds_disk err_no_file_uploaded h2_tokens tokens_balance tokens_unavailable label_token_amount btn_token_buy
btn_token_sell token_request_sent kind_buy kind_sell th_request_kind th_request_amount th_request_status th_request_time
status_pending status_approved status_rejected requests_empty err_amount_invalid btn_quit confirm_quit quit_title
quit_subtitle h2_support label_ticket_subject label_ticket_body btn_ticket_submit title_help title_support title_peers
title_tokens title_settings tickets_empty ticket_from_dev ticket_from_you label_ticket_reply btn_ticket_reply btn_ticket_close
link_all_changelogs h2_all_changelogs no_changelogs status_open status_closed err_ticket_incomplete h2_about about_version
about_latest about_unavailable update_required_title update_required_text update_available_banner h2_update_available
download_link_text update_missed_header update_apply_btn update_applying update_restarting update_restart_timeout
update_failed h2_help help_what_title help_what_body help_store_title help_store_body help_offer_title help_offer_body
help_tokens_title help_tokens_body help_support_title help_support_body help_updates_title help_updates_body
btn_help_done`.split(/\s+/);

const PASS = 'correct horse battery';
const BUILD_VERSION = '2026-08-18.33';
const picture = fs.readFileSync(path.join(here, 'testdata', 'picture.png'));
const clip = fs.readFileSync(path.join(here, 'testdata', 'clip.webm'));
// Names that try markup, quotes, dots and other scripts; one long path.
const MARKUP_NAME = '<img src=x onerror="window.pwned=1">.txt';
const QUOTED_NAME = '报告 "final" & \'draft\' ..v2.md';
const LONG_DIR = 'deep/' + 'a-rather-long-folder-name-'.repeat(6) + 'end';
const notes = Buffer.from('# Notes\n\n<script>window.pwned = 2</script>\nplain text survives.\n');
const dropped = {
  loose: [
    { path: MARKUP_NAME, data: Buffer.from('markup in the name, not in the page\n'), type: 'text/plain' },
    { path: QUOTED_NAME, data: Buffer.from('quotes and other scripts\n'), type: 'text/markdown' },
  ],
  folder: [
    { path: 'photos/picture.png', data: picture, type: 'image/png' },
    { path: 'photos/clip.webm', data: clip, type: 'video/webm' },
    { path: 'photos/notes.txt', data: notes, type: 'text/plain' },
    { path: 'photos/' + LONG_DIR + '/leaf.txt', data: Buffer.from('far down\n'), type: 'text/plain' },
    { path: 'photos/old/draft.txt', data: Buffer.from('to be deleted with its folder\n'), type: 'text/plain' },
  ],
};
const ALL_PATHS = [...dropped.loose, ...dropped.folder].map((f) => f.path);

const tmp = fs.mkdtempSync(path.join(os.tmpdir(), 'box-ui-'));
fs.mkdirSync(shotDir, { recursive: true });
const procs = [];
let devnet;
let browser;
const results = { passed: 0, failed: 0 };
const figures = [];

async function cleanup() {
  if (browser) await browser.close().catch(() => {});
  for (const p of procs.reverse()) await p.stop().catch(() => {});
  if (devnet) await devnet.proc.stop().catch(() => {});
  fs.rmSync(tmp, { recursive: true, force: true });
}

async function step(name, fn) {
  const started = Date.now();
  try {
    await fn();
    results.passed++;
    console.log(`ok - ${name} (${((Date.now() - started) / 1000).toFixed(1)} s)`);
  } catch (e) {
    results.failed++;
    console.log(`not ok - ${name}`);
    console.error(e);
    for (const p of procs) console.error(p.tail(60));
    if (devnet) console.error(devnet.logTail());
    await cleanup();
    console.log(`${results.passed} passed, ${results.failed} failed`);
    process.exit(1);
  }
}

// ---- Page helpers -------------------------------------------------------------
const dialogs = [];          // messages of alerts and confirmations, in order
const confirmAnswers = [];   // answers for the next confirmations (default: yes)
const pageErrors = [];

function watch(page) {
  page.on('pageerror', (e) => pageErrors.push(e.message));
  page.on('dialog', async (d) => {
    dialogs.push(d.message());
    if (d.type() === 'confirm' && confirmAnswers.length && !confirmAnswers.shift()) await d.dismiss();
    else await d.accept();
  });
}

async function shoot(page, name) {
  const size = page.viewportSize();
  for (const [w, h] of [[1280, 800], [390, 844]]) {
    await page.setViewportSize({ width: w, height: h });
    await page.evaluate(() => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))));
    await page.screenshot({ path: path.join(shotDir, `${name}-${w}x${h}.png`) });
  }
  await page.setViewportSize(size);
}

const visible = (page, id) => page.waitForSelector(`#${id}:not([hidden])`, { timeout: UI_LIMIT });
const textOf = (page, sel) => page.locator(sel).innerText();
const row = (page, name) => page.locator('#fb-rows .row', { has: page.locator('.nm', { hasText: name }) });

async function boxStatus(url) {
  const res = await fetch(url + 'api/status');
  assert.equal(res.status, 200, 'GET /api/status');
  return res.json();
}

async function waitFor(what, limitMs, fn) {
  const until = Date.now() + limitMs;
  let last;
  for (;;) {
    try { last = await fn(); if (last) return last; } catch (e) { last = e; }
    if (Date.now() > until) throw new Error(`timed out waiting for ${what}: ${last && last.message ? last.message : last}`);
    await new Promise((r) => setTimeout(r, 500));
  }
}

// Drops files on the list the way Chromium delivers a drag from the desktop.
// Loose files come as a DataTransfer of real File objects; folders as
// directory entries whose readers hand out their children two at a time.
async function dropOnList(page, loose, folder) {
  const enc = (list) => list.map((f) => ({ path: f.path, type: f.type, b64: f.data.toString('base64') }));
  return page.evaluate(({ loose, folder }) => {
    const file = (f) => new File([Uint8Array.from(atob(f.b64), (c) => c.charCodeAt(0))], f.path.split('/').pop(), { type: f.type });
    const fire = (type, dataTransfer) => {
      const ev = new Event(type, { bubbles: true, cancelable: true });
      Object.defineProperty(ev, 'dataTransfer', { value: dataTransfer });
      document.getElementById('fb-list').dispatchEvent(ev);
    };
    const dt = new DataTransfer();
    for (const f of loose) dt.items.add(file(f));
    fire('dragenter', dt);
    fire('dragover', dt);
    const highlighted = document.getElementById('fb-list').classList.contains('dragging');
    fire('drop', dt);

    const tree = { name: '', dirs: new Map(), files: [] };
    for (const f of folder) {
      const segs = f.path.split('/');
      let node = tree;
      for (const s of segs.slice(0, -1)) {
        if (!node.dirs.has(s)) node.dirs.set(s, { name: s, dirs: new Map(), files: [] });
        node = node.dirs.get(s);
      }
      node.files.push(file(f));
    }
    const later = (fn) => setTimeout(fn, 5);
    const fileEntry = (f) => ({ isFile: true, isDirectory: false, name: f.name, file: (ok) => later(() => ok(f)) });
    const dirEntry = (d) => ({
      isFile: false, isDirectory: true, name: d.name,
      createReader() {
        const children = [...d.files.map(fileEntry), ...[...d.dirs.values()].map(dirEntry)];
        let at = 0;
        return { readEntries(ok) { later(() => { const batch = children.slice(at, at + 2); at += batch.length; ok(batch); }); } };
      },
    });
    const items = [...tree.dirs.values()].map((d) => ({ kind: 'file', webkitGetAsEntry: () => dirEntry(d), getAsFile: () => null }));
    fire('drop', { types: ['Files'], items, files: [] });
    return highlighted;
  }, { loose: enc(loose), folder: enc(folder) });
}

// ---- The run --------------------------------------------------------------------
const netDir = path.join(tmp, 'net');
let box1;           // { proc, url } of the box the user sets up
let page;
let mnemonicWords;
const gui1 = { dataDir: path.join(tmp, 'box1'), httpPort: 0, p2pPort: 0 };

await step('network and a fresh box start', async () => {
  devnet = await startDevnet({ script: devnetScript, bin, dir: netDir, limitMs: START_LIMIT });
  gui1.httpPort = await freePort();
  gui1.p2pPort = await freePort();
  box1 = await startGui({ bin, ...gui1, centerUrl: devnet.centerUrl, name: 'box1', limitMs: START_LIMIT });
  procs.push(box1.proc);
  browser = await chromium.launch({
    executablePath: chromiumPath, headless: true,
    args: ['--no-sandbox', '--disable-gpu', '--no-first-run', '--disable-background-networking', '--disable-component-update', '--disable-sync'],
  });
  const ctx = await browser.newContext({ viewport: { width: 1280, height: 800 }, locale: 'en-US', acceptDownloads: true });
  await ctx.grantPermissions(['clipboard-read', 'clipboard-write'], { origin: box1.url.replace(/\/$/, '') });
  page = await ctx.newPage();
  watch(page);
});

await step('loading, then setup checks the passphrase before sending anything', async () => {
  // Hold the first state answer to see the loading screen.
  let release;
  const held = new Promise((r) => { release = r; });
  await page.route('**/api/state', async (route) => { await held; await route.continue(); });
  await page.goto(box1.url);
  await visible(page, 'loading');
  await shoot(page, 'loading');
  release();
  await visible(page, 'setup');
  await page.unroute('**/api/state');
  assert.equal(await page.title(), 'LodeStash');
  await shoot(page, 'setup');

  const sent = [];
  page.on('request', (r) => { if (r.url().endsWith('/api/init')) sent.push(r); });
  await page.fill('#setup-pass', 'short');
  await page.fill('#setup-pass2', 'short');
  await page.click('#setup-btn');
  assert.equal(await textOf(page, '#setup-err'), 'Passphrase must be at least 8 characters.');
  await page.fill('#setup-pass', PASS);
  await page.fill('#setup-pass2', PASS + 'x');
  await page.click('#setup-btn');
  assert.equal(await textOf(page, '#setup-err'), 'Passphrases do not match.');
  assert.equal(sent.length, 0);

  // An empty port field sends 4001. The answer here is the server's refusal
  // of a short passphrase, a code without its own text: its message shows.
  await page.route('**/api/init', (route) => route.fulfill({ status: 400, contentType: 'application/json',
    body: JSON.stringify({ code: 'passphrase_too_short', error: 'passphrase must be at least 8 characters' }) }));
  await page.fill('#setup-pass2', PASS);
  await page.fill('#setup-port', '');
  await page.click('#setup-btn');
  await page.waitForFunction(() => document.querySelector('#setup-err').textContent !== 'Passphrases do not match.');
  assert.equal(await textOf(page, '#setup-err'), 'passphrase must be at least 8 characters');
  assert.deepEqual(sent.at(-1).postDataJSON(), { passphrase: PASS, port: 4001 });
  await page.unroute('**/api/init');

  await page.click('#goto-recover');
  await visible(page, 'recover');
  await page.click('#recover-btn');
  assert.equal(await textOf(page, '#recover-err'), 'Enter a valid mnemonic.');
  await shoot(page, 'recover');
  await page.click('#goto-setup');
  await visible(page, 'setup');
});

await step('first-time setup shows the phrase once, then the dashboard with help', async () => {
  await page.fill('#setup-port', String(gui1.p2pPort));
  await page.click('#setup-btn');
  await visible(page, 'mnemonic-reveal');
  mnemonicWords = await page.locator('#mnemonic-words li').allInnerTexts();
  assert.equal(mnemonicWords.length, 12);
  assert.ok(await page.isDisabled('#mnemonic-continue'));
  await page.click('#mnemonic-copy');
  assert.equal(await page.evaluate(() => navigator.clipboard.readText()), mnemonicWords.join(' '));
  await shoot(page, 'mnemonic');
  await page.check('#mnemonic-ok');
  await page.click('#mnemonic-continue');
  await visible(page, 'dashboard');
  await page.waitForSelector('#dlg-help[open]');
  await shoot(page, 'help');
  await page.click('#dlg-help button.primary');
  // The phrase is gone from the page and never comes back.
  assert.equal(await page.locator('#mnemonic-words li').count(), 0);
  const st = await (await fetch(box1.url + 'api/state')).json();
  assert.deepEqual([st.initialized, st.unlocked], [true, true]);
  await page.waitForFunction(() => document.querySelector('#peer-id').textContent.startsWith('12D3'));
  await page.waitForSelector('#fb-empty:not([hidden])');
  await shoot(page, 'dashboard-empty');
});

await step('lock, then unlock with a wrong and then the right passphrase', async () => {
  await page.click('#btn-lock');
  await visible(page, 'unlock');
  assert.equal((await (await fetch(box1.url + 'api/state')).json()).unlocked, false);
  await page.fill('#unlock-pass', 'not the passphrase');
  await page.click('#unlock-btn');
  await page.waitForFunction(() => document.querySelector('#unlock-err').textContent !== '');
  assert.equal(await textOf(page, '#unlock-err'), 'Wrong passphrase.');
  await shoot(page, 'unlock');
  await page.fill('#unlock-pass', PASS);
  await page.click('#unlock-btn');
  await visible(page, 'dashboard');
  assert.equal(await page.inputValue('#unlock-pass'), '');
});

await step('both language tables hold the same keys and placeholders; switching to Chinese and back', async () => {
  const tables = await page.evaluate(() => window.lodestash.I18N);
  const holes = (s) => (s.match(/\{[a-z_]+\}/g) || []).sort().join(' ');
  for (const key of TEXT_KEYS) {
    assert.ok(typeof tables.en[key] === 'string' && tables.en[key] !== '', `en lacks ${key}`);
    assert.ok(typeof tables.zh[key] === 'string' && tables.zh[key] !== '', `zh lacks ${key}`);
  }
  assert.deepEqual(Object.keys(tables.zh).sort(), Object.keys(tables.en).sort());
  for (const key of Object.keys(tables.en)) assert.equal(holes(tables.zh[key]), holes(tables.en[key]), `placeholders of ${key}`);

  await page.click('#btn-settings');
  await page.click('[data-lang="zh"]');
  assert.equal(await page.evaluate(() => document.documentElement.lang), 'zh-CN');
  assert.equal(await page.evaluate(() => localStorage.getItem('lodestash-lang')), 'zh');
  assert.equal(await textOf(page, '#settings-h'), '设置');
  assert.equal(await page.getAttribute('#btn-settings', 'title'), '设置');
  await shoot(page, 'settings-zh');
  await page.keyboard.press('Escape');
  await shoot(page, 'dashboard-zh');
  await page.reload();
  await visible(page, 'dashboard');
  assert.equal(await textOf(page, '#btn-lock'), '锁定');
  await page.click('#btn-settings');
  await page.click('[data-lang="en"]');
  assert.equal(await textOf(page, '#btn-lock'), 'Lock');
  await page.keyboard.press('Escape');

  // Without a stored choice, the browser's preferred languages decide.
  for (const [langs, want] of [[['fr-FR', 'zh-TW'], 'zh-CN'], [['fr-FR'], 'en']]) {
    const ctx = await browser.newContext({ locale: langs[0] });
    await ctx.addInitScript((l) => Object.defineProperty(navigator, 'languages', { get: () => l }), langs);
    const p = await ctx.newPage();
    await p.goto(box1.url);
    await p.waitForSelector('#dashboard:not([hidden]), #unlock:not([hidden])');
    assert.equal(await p.evaluate(() => document.documentElement.lang), want, langs.join(','));
    await ctx.close();
  }
});

await step('drop two files and then a folder: the queue takes them one by one', async () => {
  await page.evaluate(() => {
    window.progressSeen = [];
    new MutationObserver(() => {
      const s = document.getElementById('up-progress').textContent;
      if (s && window.progressSeen.at(-1) !== s) window.progressSeen.push(s);
    }).observe(document.getElementById('up-progress'), { childList: true, characterData: true, subtree: true });
  });
  const highlighted = await dropOnList(page, dropped.loose, dropped.folder);
  assert.ok(highlighted, 'the list is highlighted while files are dragged over it');
  await page.waitForSelector('#up-spinner:not([hidden])');
  await shoot(page, 'uploading');
  await page.waitForFunction(() => document.getElementById('up-spinner').hidden, null, { timeout: REPLICATION_LIMIT });
  const seen = await page.evaluate(() => window.progressSeen);
  // Two loose files first; the folder's five join the running batch.
  assert.equal(seen[0], `Uploading 1 of 2: ${MARKUP_NAME}`, seen.join('\n'));
  const n = ALL_PATHS.length;
  for (let i = 1; i <= n; i++) assert.ok(seen.some((s) => s.startsWith(`Uploading ${i} of `)), `position ${i}: ${seen.join('\n')}`);
  assert.ok(seen.some((s) => s === `Uploading ${n} of ${n}: photos/old/draft.txt`), seen.join('\n'));
  const st = await boxStatus(box1.url);
  assert.deepEqual(st.files.map((f) => f.path).sort(), [...ALL_PATHS].sort());
});

await step('every file reaches full replication, on the page too', async () => {
  await waitFor('full replication', REPLICATION_LIMIT, async () => {
    const st = await boxStatus(box1.url);
    return st.files.length === ALL_PATHS.length && st.files.every((f) => f.fully_replicated);
  });
  await page.waitForFunction(() => document.querySelector('#fb-rows .row.folder .st')?.textContent.startsWith('All synced (5)'),
    null, { timeout: UI_LIMIT });
  const bars = await row(page, QUOTED_NAME).locator('.bar').evaluateAll((els) => els.map((e) => e.className));
  assert.deepEqual(bars, ['bar neutral', 'bar ok', 'bar ok']);
  assert.match(await row(page, QUOTED_NAME).locator('.tiers').getAttribute('title'),
    /^Official: 1\/1 · Peers: 2\/2 · On this computer: yes$/);
  await shoot(page, 'dashboard');
});

await step('markup in names is shown as text and never runs', async () => {
  assert.equal(await row(page, MARKUP_NAME).locator('.nm').innerText(), MARKUP_NAME);
  assert.equal(await page.locator('#fb-rows img').count(), 0);
  assert.equal(await row(page, QUOTED_NAME).locator('.nm').innerText(), QUOTED_NAME);
  assert.equal(await page.evaluate(() => window.pwned), undefined);
});

await step('folders open by name and by breadcrumb; previews of image, video (seeking) and text', async () => {
  await row(page, 'photos').locator('.nm').click();
  await page.waitForFunction(() => document.querySelectorAll('#crumbs-list li').length === 2);
  assert.deepEqual(await page.locator('#crumbs-list li').allInnerTexts(), ['My space', 'photos']);
  // Folders first, then files, each in name order.
  assert.deepEqual(await page.locator('#fb-rows .row .nm').allInnerTexts(), ['deep', 'old', 'clip.webm', 'notes.txt', 'picture.png']);
  await shoot(page, 'folder');

  await row(page, 'picture.png').locator('.nm').click();
  await page.waitForSelector('#dlg-preview[open]');
  await page.waitForFunction(() => { const i = document.querySelector('#preview-body img'); return i && i.complete && i.naturalWidth === 96; });
  assert.equal(await page.getAttribute('#preview-download', 'href'), '/api/files/download?path=photos%2Fpicture.png');
  await shoot(page, 'preview-image');
  await page.mouse.click(5, 5);  // the backdrop closes the dialog and empties it
  await page.waitForFunction(() => !document.getElementById('dlg-preview').open && !document.querySelector('#preview-body *'));

  await row(page, 'clip.webm').locator('.nm').click();
  await page.waitForFunction(() => { const v = document.querySelector('#preview-body video'); return v && v.readyState >= 2 && Math.abs(v.duration - 4) < 0.2; },
    null, { timeout: UI_LIMIT });
  const seeked = await page.evaluate(() => new Promise((resolve) => {
    const v = document.querySelector('#preview-body video');
    v.pause();
    v.addEventListener('seeked', () => resolve(v.currentTime), { once: true });
    v.currentTime = 2.5;
  }));
  assert.ok(Math.abs(seeked - 2.5) < 0.2, `seeked to ${seeked}`);
  await page.waitForFunction(() => document.querySelector('#preview-body video').readyState >= 2);
  await shoot(page, 'preview-video');
  await page.click('#dlg-preview [data-close]');
  await page.waitForFunction(() => !document.querySelector('#preview-body video'));

  await row(page, 'notes.txt').locator('.nm').click();
  await page.waitForSelector('#preview-body pre');
  assert.equal(await page.locator('#preview-body pre').textContent(), notes.toString());
  assert.equal(await page.evaluate(() => window.pwned), undefined);
  await shoot(page, 'preview-text');
  await page.keyboard.press('Escape');

  // A text file above 2 MiB is not fetched for a preview.
  const big = { path: 'photos/huge.log', size: 3 * 1048576 };
  const viewed = [];
  page.on('request', (r) => { if (r.url().includes('/api/files/view')) viewed.push(r.url()); });
  await page.route('**/api/status', async (route) => {
    const res = await route.fetch();
    const body = await res.json();
    body.files.push({ ...body.files[0], ...big, pending_op: undefined });
    await route.fulfill({ response: res, json: body });
  });
  await page.waitForSelector('#fb-rows .nm:text-is("huge.log")', { timeout: UI_LIMIT });
  await row(page, 'huge.log').locator('.nm').click();
  await page.waitForSelector('#preview-body p');
  assert.equal(await textOf(page, '#preview-body p'), 'This file is too large to preview. Download it instead.');
  assert.deepEqual(viewed, []);
  await page.keyboard.press('Escape');
  await page.unroute('**/api/status');

  await page.click('#crumbs-list li:first-child button');
  await page.waitForFunction(() => document.querySelectorAll('#crumbs-list li').length === 1);
});

await step('a download gives the same bytes', async () => {
  await row(page, 'photos').locator('.nm').click();
  const [dl] = await Promise.all([page.waitForEvent('download'), row(page, 'picture.png').locator('.dlc a').click()]);
  assert.equal(dl.suggestedFilename(), 'picture.png');
  assert.ok(Buffer.compare(fs.readFileSync(await dl.path()), picture) === 0, 'downloaded bytes differ');
  await page.click('#crumbs-list li:first-child button');
});

await step('delete a file from its menu, then a folder and a file together', async () => {
  const sent = [];
  page.on('request', (r) => {
    if (/\/api\/(files\/delete|space\/sync-metadata)$/.test(r.url())) sent.push(r.url().endsWith('delete') ? r.postDataJSON() : 'publish');
  });
  await row(page, 'photos').locator('.nm').click();
  await row(page, 'notes.txt').locator('.sz').click({ button: 'right' });
  await page.waitForSelector('#ctx-menu:not([hidden])');
  assert.equal(await textOf(page, '#sel-count'), '1 selected');
  await shoot(page, 'context-menu');
  dialogs.length = 0;
  await page.click('#ctx-delete');
  await row(page, 'notes.txt').waitFor({ state: 'detached', timeout: UI_LIMIT });
  assert.equal(dialogs[0], 'Delete “notes.txt” from your space?');
  await page.waitForFunction(() => document.getElementById('selbar').hidden);

  await row(page, 'old').locator('.cb').check();
  await row(page, 'clip.webm').locator('.cb').check();
  assert.equal(await textOf(page, '#sel-count'), '2 selected');
  await page.click('#sel-delete');
  await row(page, 'old').waitFor({ state: 'detached', timeout: UI_LIMIT });
  await row(page, 'clip.webm').waitFor({ state: 'detached', timeout: UI_LIMIT });
  assert.equal(dialogs[1], 'Delete 2 selected items?');
  await waitFor('the last publish', UI_LIMIT, () => sent.filter((s) => s === 'publish').length === 2);
  assert.deepEqual(sent, [{ path: 'photos/notes.txt', is_folder: false }, 'publish',
    { path: 'photos/old', is_folder: true }, { path: 'photos/clip.webm', is_folder: false }, 'publish']);
  const left = (await boxStatus(box1.url)).files.map((f) => f.path).sort();
  assert.deepEqual(left, ALL_PATHS.filter((p) => !/notes\.txt|old\/|clip\.webm/.test(p)).sort());
  await page.click('#crumbs-list li:first-child button');
});

await step('settings: capacity beyond the free disk space, a valid one, switching off, retention, cache clear', async () => {
  await page.click('#btn-settings');
  await page.waitForFunction(() => /^Free disk space: /.test(document.querySelector('#prov-disk').textContent));
  assert.match(await textOf(page, '#space-at'), /^Stored at .*cache$/);
  if (!(await page.isChecked('#prov-enabled'))) await page.click('#prov-enabled');
  assert.ok(await page.isEnabled('#prov-value'));
  await page.fill('#prov-value', '9000');
  await page.selectOption('#prov-unit', '40');
  assert.equal(await textOf(page, '#prov-label'), '9000.0 TB will be offered to the network');
  await page.click('#prov-set');
  await page.waitForFunction(() => document.querySelector('#prov-err').textContent !== '');
  assert.match(await textOf(page, '#prov-err'),
    /^The requested space exceeds available disk space on this box\. \d+(\.\d)? [KMGT]?B free on this disk$/);

  await page.fill('#prov-value', '64');
  await page.selectOption('#prov-unit', '20');
  await page.click('#prov-set');
  await page.waitForFunction(() => document.querySelector('#prov-err').textContent === '');
  await waitFor('the provider capacity', UI_LIMIT, async () => (await boxStatus(box1.url)).provider_capacity_bytes === 64 * 1048576);
  assert.equal(await page.inputValue('#prov-value'), '64');

  const posted = [];
  page.on('request', (r) => { if (r.url().endsWith('/api/provider/config')) posted.push(r.postDataJSON()); });
  confirmAnswers.push(false);
  await page.click('#prov-enabled');
  assert.ok(await page.isChecked('#prov-enabled'), 'cancelling leaves the switch on');
  assert.deepEqual(posted, []);
  await page.click('#prov-enabled');
  await waitFor('the provider switched off', UI_LIMIT, async () => !(await boxStatus(box1.url)).provider_enabled);
  assert.deepEqual(posted, [{ enabled: false, capacity_bytes: 0 }]);

  for (const [typed, sent, shown] of [['5000', 3650, '3650'], ['-3', 0, '7'], ['12', 12, '12']]) {
    await page.fill('#retention-days', typed);
    await page.click('#retention-set');
    await page.waitForFunction(() => document.querySelector('#retention-msg').textContent === 'Saved.');
    assert.equal((await boxStatus(box1.url)).cache_retention_days, sent, typed);
    assert.equal(await page.inputValue('#retention-days'), shown, typed);
    await page.evaluate(() => { document.querySelector('#retention-msg').textContent = ''; });
  }

  await page.click('#cache-clear');
  await page.waitForFunction(() => document.querySelector('#cache-msg').textContent !== '');
  assert.match(await textOf(page, '#cache-msg'), /^Cleared \d+ cached block\(s\), freed \d+(\.\d)? [KMGT]?B$/);
  await page.waitForSelector('#about-version:not(:empty)');
  assert.equal(await textOf(page, '#about-version'), `Current version: ${BUILD_VERSION}`);
  await shoot(page, 'settings');
  await page.click('#dlg-settings [data-close]');
});

await step('peers list this box first and label the others', async () => {
  await page.click('#btn-peers');
  // The official node and both providers, once probed.
  await page.waitForFunction(() => {
    const tags = [...document.querySelectorAll('#peers-rows .tag')].map((e) => e.textContent);
    return tags.includes('official storage node') && tags.filter((t) => t === 'offers storage').length >= 2;
  }, null, { timeout: UI_LIMIT });
  const first = await page.locator('#peers-rows tr').first().innerText();
  assert.match(first, /^12D3\S+\s+\/ip4\/\S+\s+this computer$/);
  await shoot(page, 'peers');
  await page.keyboard.press('Escape');
});

await step('peers say how a peer is reached and whether this box is reachable', async () => {
  // Loopback peers are all direct: the status is given a relayed and a
  // hole-punched peer and a decided reachability.
  await page.route('**/api/status', async (route) => {
    const res = await route.fetch();
    const body = await res.json();
    body.reachability = 'private';
    body.peers[0].conn_kinds = ['relayed'];
    body.peers[1].conn_kinds = ['hole-punched', 'direct'];
    await route.fulfill({ response: res, json: body });
  });
  await page.click('#btn-peers');
  await page.waitForFunction(() => {
    const tags = [...document.querySelectorAll('#peers-rows .tag')].map((e) => e.textContent);
    return tags.includes('via relay') && tags.includes('direct (hole punched)');
  }, null, { timeout: UI_LIMIT });
  const first = await page.locator('#peers-rows tr').first().innerText();
  assert.match(first, /this computer\s*behind a router \(NAT\)$/);
  await page.keyboard.press('Escape');
  await page.unroute('**/api/status');
});

await step('tokens: the balance, an invalid amount, and a buy request in the list', async () => {
  await page.click('#btn-tokens');
  await page.waitForFunction(() => /^Available balance: \d[\d,]*$/.test(document.querySelector('#tokens-balance').textContent));
  for (const bad of ['1.5', '0', 'abc']) {
    await page.fill('#token-amount', bad === 'abc' ? '' : bad);
    await page.click('#token-buy');
    assert.equal(await textOf(page, '#token-err'), 'Enter an amount greater than 0.', bad);
  }
  await page.fill('#token-amount', '250');
  await page.click('#token-buy');
  await page.waitForFunction(() => document.querySelector('#token-msg').textContent !== '');
  assert.equal(await textOf(page, '#token-msg'), 'Buy request submitted, waiting for admin approval.');
  assert.equal(await page.inputValue('#token-amount'), '');
  await page.locator('#token-rows tr', { hasText: '250' }).waitFor({ timeout: UI_LIMIT });
  assert.match(await page.locator('#token-rows tr').first().innerText(), /^Buy\s+250\s+pending\s+\S/);
  const reqs = (await adminCall(devnet, 'GET', '/api/v1/admin/token-requests')).requests;
  assert.ok(reqs.some((r) => r.kind === 'buy' && r.amount === 250 && r.status === 'pending'));
  await shoot(page, 'tokens');
  await page.keyboard.press('Escape');
});

await step('support: a ticket with an attachment; a reply from the admin console marks it unseen', async () => {
  const subject = '<b>Uploads</b> <img src=x onerror="window.pwned=3">';
  await page.click('#btn-support');
  await page.waitForSelector('#tickets p.muted');
  assert.equal(await textOf(page, '#tickets'), 'You have no support tickets.');
  await page.fill('#ticket-subject', '   ');
  await page.fill('#ticket-body', 'body only');
  await page.click('#ticket-submit');
  assert.equal(await textOf(page, '#ticket-err'), 'Please fill in both subject and description.');
  await page.fill('#ticket-subject', subject);
  await page.fill('#ticket-body', 'The page & I disagree');
  await page.setInputFiles('#ticket-file', path.join(here, 'testdata', 'picture.png'));
  await page.click('#ticket-submit');
  await page.waitForSelector('.ticket');
  assert.equal(await page.locator('.ticket h4 span').first().innerText(), subject);
  assert.equal(await page.locator('.ticket img[src^="data:image/png;base64,"]').count(), 1);
  assert.equal(await page.locator('.ticket img[src="x"]').count(), 0);
  const [ticket] = (await adminCall(devnet, 'GET', '/api/v1/admin/tickets')).tickets;
  assert.equal(ticket.subject, subject);
  assert.equal(ticket.messages[0].attachment.filename, 'picture.png');
  // Ticket lists name attachments; the bytes come by their own route.
  const attachment = await adminCall(devnet, 'GET',
    `/api/v1/admin/tickets/${encodeURIComponent(ticket.id)}/messages/0/attachment`);
  assert.equal(Buffer.from(attachment.data_base64, 'base64').compare(picture), 0);
  const seen = await page.evaluate(() => JSON.parse(localStorage.getItem('lodestash_ticket_seen')));
  assert.equal(seen[ticket.id], ticket.updated_at_unix);
  await page.keyboard.press('Escape');

  // The reply must land in a later second than the ticket's creation.
  await waitFor('the next second', 5000, () => Math.floor(Date.now() / 1000) > ticket.updated_at_unix);
  const admin = await page.context().newPage();
  await admin.goto(devnet.centerUrl + '/admin');
  await admin.fill('#token', devnet.adminToken);
  await admin.click('#saveToken');
  await admin.click('nav button[data-tab="tickets"]');
  await admin.locator('.ticket').first().waitFor();
  await admin.fill('#reply-0', 'We are looking into it.');
  await admin.click('button[data-act="reply"]');
  await admin.locator('.ticket .m.admin', { hasText: 'We are looking into it.' }).waitFor();
  await admin.close();

  // The check runs on entering the dashboard and every minute after.
  await page.reload();
  await visible(page, 'dashboard');
  await page.waitForSelector('#support-dot:not([hidden])', { timeout: UI_LIMIT });
  await page.click('#btn-support');
  await page.waitForSelector('.msg.admin');
  assert.ok(await page.isHidden('#support-dot'));
  assert.match(await page.locator('.msg.admin').innerText(), /^Developer · .+\nWe are looking into it\.$/);
  await page.fill('.ticket textarea', 'Thanks!');
  await page.click('.ticket .reply button.primary');
  await page.locator('.msg', { hasText: 'Thanks!' }).waitFor();
  await shoot(page, 'support');
  await page.click('.ticket .reply button:not(.primary)');
  await page.locator('.ticket .tag', { hasText: 'resolved' }).waitFor();
  assert.equal(await page.locator('.ticket textarea').count(), 0);
  await page.keyboard.press('Escape');
  assert.ok(await page.isHidden('#support-dot'));
});

await step('refused uploads show the numbers of the refusal and end the batch', async () => {
  // No spendable tokens: the box refuses before sending anything.
  const eco = await (await fetch(box1.url + 'api/economy/status')).json();
  await adminCall(devnet, 'POST', `/api/v1/admin/accounts/${eco.pubkey}/adjust`, { amount: -eco.spendable, reason: 'test' });
  await page.setInputFiles('#pick-files', { name: 'broke.txt', mimeType: 'text/plain', buffer: Buffer.from('no tokens') });
  await page.waitForSelector('#up-badge:not([hidden])', { timeout: REPLICATION_LIMIT });
  assert.equal(await textOf(page, '#up-badge-text'), 'Not enough tokens');
  await page.click('#up-badge');
  assert.match(await textOf(page, '#up-detail'), /^insufficient balance: 0 spendable$/);
  await adminCall(devnet, 'POST', `/api/v1/admin/accounts/${eco.pubkey}/adjust`, { amount: eco.spendable, reason: 'test' });

  // Three files; the network turns the second away for capacity.
  const seen = [];
  await page.route('**/api/space/upload', async (route) => {
    seen.push(route.request().postDataBuffer().includes(Buffer.from('name="file"; filename="two.txt"')) ? 'two' : 'other');
    if (seen.length === 2) {
      await route.fulfill({ status: 409, contentType: 'application/json', body: JSON.stringify({
        code: 'insufficient_capacity', error: 'insufficient network capacity: official 1/1, p2p 1/2 available',
        official_available: 1, official_target: 1, p2p_available: 1, p2p_target: 2 }) });
    } else {
      await route.continue();
    }
  });
  const files = ['one.txt', 'two.txt', 'three.txt'].map((name) => ({ name, mimeType: 'text/plain', buffer: Buffer.from(name) }));
  await page.setInputFiles('#pick-files', files);
  await page.waitForFunction(() => document.getElementById('up-badge-text').textContent === 'Not enough storage nodes online',
    null, { timeout: REPLICATION_LIMIT });
  await page.waitForFunction(() => document.getElementById('up-spinner').hidden);
  assert.deepEqual(seen, ['other', 'two']);
  assert.ok(await page.isHidden('#up-detail'));
  await page.click('#up-badge');
  assert.equal(await textOf(page, '#up-detail'), 'Available official nodes: 1 of 1 needed; peers: 1 of 2 needed.');
  await shoot(page, 'upload-refused');
  await page.unroute('**/api/space/upload');

  await page.route('**/api/space/upload', (route) => route.fulfill({ status: 409, contentType: 'application/json', body: JSON.stringify({
    code: 'aggregate_capacity_insufficient', error: 'file too large for current aggregate network capacity',
    file_size: 5 * 1073741824, official_free_bytes: 1073741824, official_needed_bytes: 5 * 1073741824,
    p2p_free_bytes: 2147483648, p2p_needed_bytes: 10 * 1073741824 }) }));
  await page.setInputFiles('#pick-files', { name: 'huge.bin', mimeType: 'application/octet-stream', buffer: Buffer.from('x') });
  await page.waitForFunction(() => document.getElementById('up-badge-text').textContent === 'File too large for the network right now');
  await page.click('#up-badge');
  assert.equal(await textOf(page, '#up-detail'),
    'The file is 5.0 GB. Official nodes have 1.0 GB free of 5.0 GB needed; peers have 2.0 GB free of 10.0 GB needed.');
  await page.unroute('**/api/space/upload');

  // Any other failure is an alert naming the file and the error in words.
  await page.route('**/api/space/upload', (route) => route.fulfill({ status: 400, contentType: 'application/json',
    body: JSON.stringify({ code: 'no_file_uploaded', error: 'no file uploaded' }) }));
  dialogs.length = 0;
  await page.setInputFiles('#pick-files', { name: 'odd.txt', mimeType: 'text/plain', buffer: Buffer.from('x') });
  await waitFor('the alert', UI_LIMIT, () => dialogs.length === 1);
  assert.equal(dialogs[0], 'Upload failed for odd.txt: No file was selected to upload.');
  assert.ok(await page.isHidden('#up-badge'));
  await page.unroute('**/api/space/upload');
  const paths = (await boxStatus(box1.url)).files.map((f) => f.path);
  assert.ok(paths.includes('one.txt') && !paths.includes('two.txt') && !paths.includes('three.txt'), paths.join(','));
});

await step('a box that goes away mid-poll: the page shows it is reconnecting and recovers', async () => {
  await box1.proc.stop();
  procs.splice(procs.indexOf(box1.proc), 1);
  await page.waitForSelector('#conn-banner:not([hidden])', { timeout: UI_LIMIT });
  assert.equal(await textOf(page, '#conn-banner'), 'Connection to LodeStash lost — reconnecting…');
  await shoot(page, 'reconnecting');
  box1 = await startGui({ bin, ...gui1, centerUrl: devnet.centerUrl, name: 'box1', limitMs: START_LIMIT });
  procs.push(box1.proc);
  // The restarted box is locked: the page goes back to the unlock screen.
  await visible(page, 'unlock');
  await page.fill('#unlock-pass', PASS);
  await page.click('#unlock-btn');
  await visible(page, 'dashboard');
  await row(page, 'photos').waitFor({ timeout: UI_LIMIT });
  assert.ok(await page.isHidden('#conn-banner'));
});

await step('recovery on a fresh data directory from the phrase shows the files again', async () => {
  const want = (await boxStatus(box1.url)).files.map((f) => f.path).sort();
  const gui2 = { dataDir: path.join(tmp, 'box2'), httpPort: await freePort(), p2pPort: await freePort() };
  const box2 = await startGui({ bin, ...gui2, centerUrl: devnet.centerUrl, name: 'box2', limitMs: START_LIMIT });
  procs.push(box2.proc);
  const ctx = await browser.newContext({ viewport: { width: 1280, height: 800 }, locale: 'en-US' });
  const p2 = await ctx.newPage();
  watch(p2);
  await p2.goto(box2.url);
  await visible(p2, 'setup');
  await p2.click('#goto-recover');
  await p2.fill('#recover-mnemonic', '  ' + mnemonicWords.join('   ') + '\n');
  await p2.fill('#recover-pass', 'another passphrase');
  await p2.fill('#recover-pass2', 'another passphrase');
  await p2.fill('#recover-port', String(gui2.p2pPort));
  await p2.click('#recover-btn');
  await p2.waitForSelector('#dashboard:not([hidden])', { timeout: 90_000 });
  await p2.waitForSelector('#dlg-help[open]');
  await p2.click('#dlg-help button.primary');
  await waitFor('the recovered files', UI_LIMIT, async () =>
    JSON.stringify((await boxStatus(box2.url)).files.map((f) => f.path).sort()) === JSON.stringify(want));
  await p2.locator('#fb-rows .row', { hasText: 'photos' }).waitFor({ timeout: UI_LIMIT });
  await p2.locator('#fb-rows .row', { hasText: 'one.txt' }).waitFor({ timeout: UI_LIMIT });

  // Quit ends the program; the page says so.
  await p2.click('#btn-quit');
  await p2.waitForSelector('#quit-screen:not([hidden])');
  await shoot(p2, 'quit');
  const exit = await box2.proc.exitPromise;
  assert.equal(exit.code, 0);
  procs.splice(procs.indexOf(box2.proc), 1);
  await ctx.close();
});

await step('10,000 files: one status poll and redraw of the current folder', async () => {
  // The page is loaded through a loopback proxy that passes everything to the
  // box but answers the status with 10,000 files, each changed between two
  // polls so that every poll redraws rows.
  const st = await boxStatus(box1.url);
  const template = st.files[0];
  const layouts = [
    { name: '10,000 files in 100 folders, root shown', path: (i) => `f${String(i % 100).padStart(2, '0')}/file-${i}.dat`, open: null },
    { name: '10,000 files in one folder, that folder shown', path: (i) => `bulk/file-${i}.dat`, open: 'bulk' },
  ];
  let bodies = [];
  let served = 0;
  const target = new URL(box1.url);
  const proxy = http.createServer((req, res) => {
    if (req.url === '/api/status') {
      const body = bodies[served++ % 2];
      res.writeHead(200, { 'Content-Type': 'application/json', 'Content-Length': body.length });
      return res.end(body);
    }
    // The box answers only requests addressed to itself.
    const headers = { ...req.headers, host: target.host };
    if (headers.origin) headers.origin = target.origin;
    delete headers.referer;
    const up = http.request({ host: target.hostname, port: target.port, path: req.url, method: req.method, headers }, (r) => {
      res.writeHead(r.statusCode, r.headers);
      r.pipe(res);
    });
    up.on('error', () => { res.writeHead(502); res.end(); });
    req.pipe(up);
  });
  await new Promise((r) => proxy.listen(0, '127.0.0.1', r));
  const ctx = await browser.newContext({ viewport: { width: 1280, height: 800 }, locale: 'en-US' });
  try {
    const pp = await ctx.newPage();
    watch(pp);
    for (const layout of layouts) {
      bodies = [0, 1].map((gen) => Buffer.from(JSON.stringify({ ...st, files: Array.from({ length: 10000 }, (_, i) => ({
        ...template, path: layout.path(i), size: 1000 + i, p2p_replicas: (i + gen) % 3, fully_replicated: (i + gen) % 3 === 2,
        local: (i + gen) % 2 === 0 })) })));
      if (!layout.open) await pp.goto(`http://127.0.0.1:${proxy.address().port}/`);
      await pp.waitForFunction(() => window.lodestash?.timings.at(-1)?.files === 10000, null, { timeout: UI_LIMIT });
      if (layout.open) await row(pp, layout.open).locator('.nm').click();
      const start = await pp.evaluate(() => window.lodestash.timings.at(-1).seq);
      await pp.waitForFunction((k) => window.lodestash.timings.at(-1).seq >= k + 8, start, { timeout: 60_000 });
      const runs = await pp.evaluate(() => window.lodestash.timings.slice(-8));
      // Baseline, same page and run: the same answer fetched and read as text
      // with nothing parsed or drawn.
      const bare = await pp.evaluate(async () => {
        const out = [];
        for (let i = 0; i < 8; i++) {
          const t0 = performance.now();
          await (await fetch('/api/status', { cache: 'no-store' })).text();
          out.push({ bareMs: performance.now() - t0 });
        }
        return out;
      });
      const median = (list, k) => { const v = list.map((r) => r[k]).sort((a, b) => a - b); return v[Math.floor(v.length / 2)]; };
      const stat = (list, k) => `median ${median(list, k).toFixed(1)} ms, max ${Math.max(...list.map((r) => r[k])).toFixed(1)} ms`;
      figures.push(`${layout.name} (${(bodies[0].length / 1048576).toFixed(1)} MiB answer): poll and redraw ${stat(runs, 'totalMs')} ` +
        `[transfer ${stat(runs, 'fetchMs')}, JSON parse ${stat(runs, 'parseMs')}, redraw ${stat(runs, 'renderMs')}]; ` +
        `baseline bare fetch of the same answer ${stat(bare, 'bareMs')}; ` +
        `poll/baseline ${(median(runs, 'totalMs') / median(bare, 'bareMs')).toFixed(2)}, ` +
        `parse and redraw ${(median(runs, 'parseMs') + median(runs, 'renderMs')).toFixed(1)} ms`);
      assert.ok(await pp.locator('#fb-rows .row').count() < 200, 'only the rows in view are in the page');
      await shoot(pp, layout.open ? 'dashboard-10k-folder' : 'dashboard-10k');
      // Scrolling to the end shows the last rows.
      await pp.evaluate(() => { const l = document.getElementById('fb-list'); l.scrollTop = l.scrollHeight; });
      await pp.waitForFunction(() => [...document.querySelectorAll('#fb-rows .nm')].some((e) => /^(f99|file-9999\.dat)$/.test(e.textContent)));
      await pp.click('#crumbs-list li:first-child button');
    }
  } finally {
    await ctx.close();
    proxy.close();
  }
});

await step('releases: banner, dialog and changelogs; a required update, its refusal in words, and the reconnect after a restart', async () => {
  await adminCall(devnet, 'POST', '/api/v1/admin/releases', { version: '2026-08-18.34', changelog: 'Faster <uploads> & fixes', critical: false });
  await adminCall(devnet, 'POST', '/api/v1/admin/download-url', { download_url: 'http://127.0.0.1:9/lodestash.zip' });
  await page.click('#btn-settings');
  await page.waitForSelector('#about-latest:not([hidden])', { timeout: UI_LIMIT });
  assert.equal(await textOf(page, '#about-latest'), 'New version available: 2026-08-18.34 (see changelog below)');
  assert.equal(await textOf(page, '#update-banner-btn'), 'New version 2026-08-18.34 available');
  await page.click('#open-changelogs');
  await page.waitForSelector('#changelogs .rel');
  assert.match(await page.locator('#changelogs .rel').first().innerText(), /^2026-08-18\.34 .+\n+Faster <uploads> & fixes$/);
  await shoot(page, 'changelogs');
  await page.click('#dlg-changelogs [data-close]');
  await page.click('#about-latest');
  await page.waitForSelector('#dlg-update[open]');
  assert.equal(await textOf(page, '#upd-changelog'), 'Faster <uploads> & fixes');
  assert.equal(await page.getAttribute('#upd-download', 'href'), 'http://127.0.0.1:9/lodestash.zip');
  await shoot(page, 'update-available');
  await page.click('#dlg-update [data-close]');
  await page.click('#dlg-settings [data-close]');

  await adminCall(devnet, 'POST', '/api/v1/admin/min-version', { min_supported_version: '2026-08-18.34' });
  await page.click('#btn-settings');  // runs the release check at once
  await visible(page, 'update-required-screen');
  assert.equal(await textOf(page, '#ureq-text'),
    `Version ${BUILD_VERSION} is no longer supported (minimum required: 2026-08-18.34). Please update to the latest version to keep using LodeStash.`);
  await shoot(page, 'update-required');

  // The box refuses the update (nothing can be downloaded from the address
  // above, and a build without release keys refuses every update): the page
  // says so and offers the button again.
  dialogs.length = 0;
  await page.click('#ureq-apply');
  await waitFor('the refusal', 150_000, () => dialogs.length === 1);
  assert.match(dialogs[0], /^Auto-update failed: \S/);
  assert.ok(await page.isEnabled('#ureq-apply'));
  assert.equal(await textOf(page, '#ureq-status'), '');

  // An applied update ends the box and starts the new program on the same
  // port; the page waits for it and reloads into it.
  await page.route('**/api/apply-update', async (route) => {
    await route.fulfill({ status: 200, contentType: 'application/json', body: '{"ok":true}\n' });
    await box1.proc.stop();
    procs.splice(procs.indexOf(box1.proc), 1);
    box1 = await startGui({ bin, ...gui1, centerUrl: devnet.centerUrl, name: 'box1', limitMs: START_LIMIT });
    procs.push(box1.proc);
  });
  await page.click('#ureq-apply');
  await page.waitForFunction(() => document.getElementById('ureq-status').textContent === 'Installed — restarting the app…');
  await page.waitForSelector('#unlock:not([hidden])', { timeout: 90_000 });
  await page.unroute('**/api/apply-update');
  await page.fill('#unlock-pass', PASS);
  await page.click('#unlock-btn');
  // The center still asks for a newer version than this build.
  await visible(page, 'update-required-screen');
});

await step('no script errors on the page', async () => {
  assert.equal(await page.evaluate(() => window.pwned), undefined);
  assert.deepEqual(pageErrors, []);
});

await cleanup();
for (const f of figures) console.log('figure: ' + f);
console.log(`screenshots in ${shotDir}`);
console.log(`${results.passed} passed, ${results.failed} failed`);

// Drives the tramvel app in the system's headless Chromium.
//
//   node tests/browser/app-test.js [build dir]      (run by `make app-test`)
//
// Starts tramvel::run_app() from the build library on a free local port,
// uploads the example files, sets the key, fits, and checks the table on
// the page against tramvel()'s (tests/browser/prepare.R writes what is
// expected into <build>/app-test/expected.json), the CSV download, and
// the R script download run with Rscript. Then bad files (the package's
// own messages must appear in the page), Cancel on a long fit, a real
// election (a New Zealand electorate reshaped into two wide files), and
// rolls that changed: the people who joined and left given as columns of
// the files, or as an exit rate, and exits above a roll.
// Screenshots go to <build>/app-*.png. Any failure, including a browser
// that cannot start, exits with status 1.
'use strict';
const { spawn, execFileSync } = require('child_process');
const fs = require('fs');
const net = require('net');
const os = require('os');
const path = require('path');
const puppeteer = require('puppeteer-core');

const root = path.resolve(__dirname, '..', '..');
const build = path.resolve(process.argv[2] || path.join(root, 'build'));
const lib = path.join(build, 'lib');
const data = path.join(build, 'app-test');
const browserPath = process.env.CHROMIUM || '/usr/bin/chromium';
const expected = JSON.parse(fs.readFileSync(path.join(data, 'expected.json'), 'utf8'));

let failures = 0;
function check(ok, what, detail) {
  if (ok) {
    console.log('ok   ' + what);
  } else {
    failures++;
    console.log('FAIL ' + what + (detail ? '\n     ' + detail : ''));
  }
}
const squash = (s) => String(s).replace(/\s+/g, ' ').trim();

function freePort() {
  return new Promise((resolve, reject) => {
    const srv = net.createServer();
    srv.listen(0, '127.0.0.1', () => {
      const port = srv.address().port;
      srv.close(() => resolve(port));
    });
    srv.on('error', reject);
  });
}

async function waitForHttp(url, ms, app) {
  const until = Date.now() + ms;
  while (Date.now() < until) {
    if (app.exitCode !== null) throw new Error('the app exited early:\n' + app.log);
    try {
      const r = await fetch(url);
      if (r.ok) return;
    } catch (e) { /* not yet listening */ }
    await new Promise((r) => setTimeout(r, 250));
  }
  throw new Error('the app did not answer at ' + url + ' within ' + ms / 1000 + ' s:\n' + app.log);
}

// A minimal CSV reader (quoted fields, as write.csv writes them).
function parseCsv(text) {
  const rows = [];
  let row = [], field = '', quoted = false;
  for (let i = 0; i < text.length; i++) {
    const c = text[i];
    if (quoted) {
      if (c === '"' && text[i + 1] === '"') { field += '"'; i++; }
      else if (c === '"') quoted = false;
      else field += c;
    } else if (c === '"') quoted = true;
    else if (c === ',') { row.push(field); field = ''; }
    else if (c === '\n') { row.push(field); rows.push(row); row = []; field = ''; }
    else if (c !== '\r') field += c;
  }
  if (field.length || row.length) { row.push(field); rows.push(row); }
  const head = rows.shift();
  return rows.map((r) => Object.fromEntries(head.map((h, j) => [h, r[j]])));
}

// Cells of the expected table by "origin\rdestination".
function byCell(cells) {
  return new Map(cells.map((c) => [c.origin + '\r' + c.destination, c]));
}

// The numbers in the page's two tables against tramvel()'s, to the digits
// shown (one decimal for percentages, whole people for counts).
async function checkTable(page, cells, label) {
  const want = byCell(cells);
  await page.waitForSelector('#table-percent td[data-origin]', { timeout: 20000 });
  await page.waitForSelector('#table-count td[data-origin]', { timeout: 20000 });
  const shown = await page.$$eval('#table-percent td[data-origin]', (tds) => tds.map((td) => ({
    origin: td.dataset.origin, destination: td.dataset.destination,
    est: td.querySelector('.est').textContent,
    ci: (td.querySelector('.ci') || {}).textContent || ''
  })));
  const counts = await page.$$eval('#table-count td[data-origin]', (tds) => tds.map((td) => ({
    origin: td.dataset.origin, destination: td.dataset.destination, text: td.textContent
  })));
  check(shown.length === cells.length && counts.length === cells.length,
        label + ': the page shows every cell (' + cells.length + ')',
        'shown ' + shown.length + ' percentages and ' + counts.length + ' counts');
  const near = (text, value, half) => Math.abs(parseFloat(text.replace(/,/g, '')) - value) <= half + 1e-9;
  let bad = [];
  for (const s of shown) {
    const c = want.get(s.origin + '\r' + s.destination);
    const [lo, hi] = s.ci.split('\u2013');
    if (!c || !near(s.est, 100 * c.proportion, 0.05) || !near(lo, 100 * c.lower, 0.05) ||
        !near(hi, 100 * c.upper, 0.05)) {
      bad.push(s.origin + ' -> ' + s.destination + ': shown ' + s.est + ' [' + s.ci + '], expected ' +
               (c ? (100 * c.proportion).toFixed(3) + ' [' + (100 * c.lower).toFixed(3) + ', ' +
                    (100 * c.upper).toFixed(3) + ']' : 'no such cell'));
    }
  }
  for (const s of counts) {
    const c = want.get(s.origin + '\r' + s.destination);
    if (!c || !near(s.text, c.count, 0.5)) {
      bad.push(s.origin + ' -> ' + s.destination + ': shown count ' + s.text + ', expected ' + (c && c.count));
    }
  }
  check(shown.length > 0 && bad.length === 0, label + ': row percentages, intervals and counts equal tramvel()\'s to the digits shown',
        bad.slice(0, 5).join('\n     '));
}

// Compares a CSV of cells (the app's download, or what the R script wrote)
// with tramvel()'s, to 1e-9.
function checkCells(rows, cells, label) {
  const want = byCell(cells);
  const bad = [];
  for (const r of rows) {
    const c = want.get(r.origin + '\r' + r.destination);
    for (const k of ['count', 'proportion', 'lower', 'upper']) {
      if (!c || !(Math.abs(Number(r[k]) - c[k]) <= 1e-9 * Math.max(1, Math.abs(c[k])))) {
        bad.push(r.origin + ' -> ' + r.destination + ' ' + k + ': ' + r[k] + ' vs ' + (c && c[k]));
      }
    }
  }
  check(rows.length === cells.length && bad.length === 0, label,
        'rows ' + rows.length + ' of ' + cells.length + '; ' + bad.slice(0, 5).join('; '));
}

async function setSelect(page, id, value) {
  await page.evaluate((id, value) => {
    const el = document.getElementById(id);
    if (el.selectize) el.selectize.setValue(value); else { el.value = value; el.dispatchEvent(new Event('change', { bubbles: true })); }
  }, id, value);
}

async function upload(page, id, file) {
  const input = await page.$('#' + id);
  await input.uploadFile(path.join(data, file));
}

async function waitUploaded(page, id, file) {
  await page.waitForFunction((id, file) => {
    const bar = document.querySelector('#' + id + '_progress .progress-bar');
    const box = document.getElementById(id).closest('.shiny-input-container')
      .querySelector('input[type=text]');
    return bar && /complete/i.test(bar.textContent) && box && box.value === file;
  }, { timeout: 30000 }, id, file);
}

async function text(page, selector) {
  await page.waitForSelector(selector, { timeout: 20000 });
  return page.$eval(selector, (el) => el.innerText);
}

async function waitText(page, selector, pattern, timeout = 60000) {
  await page.waitForFunction((selector, pattern) => {
    const el = document.querySelector(selector);
    return el && new RegExp(pattern).test(el.innerText);
  }, { timeout }, selector, pattern);
}

// Clicks Run and waits until the fit is done (or has failed).
async function runFit(page) {
  await page.evaluate(() => {
    const done = document.getElementById('fit-done');
    if (done) done.id = 'fit-done-old';
    const err = document.getElementById('fit-error');
    if (err) err.id = 'fit-error-old';
  });
  await page.click('#fit-run');
  await page.waitForSelector('#fit-done, #fit-error', { timeout: 60000 });
}

async function showTab(page, value) {
  await page.click('a[data-value="' + value + '"]');
}

// Runs the R script the app wrote (`script`) with Rscript beside copies of
// the data `files`, and compares the table it writes with tramvel()'s
// `cells`.
function checkScript(script, files, cells, label) {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'tramvel-script-'));
  try {
    fs.writeFileSync(path.join(dir, 'tramvel-fit.R'), script);
    for (const f of files) fs.copyFileSync(path.join(data, f), path.join(dir, f));
    execFileSync('Rscript', ['tramvel-fit.R'], {
      cwd: dir, stdio: ['ignore', 'ignore', 'pipe'],
      env: Object.assign({}, process.env, { R_LIBS: lib })
    });
    const rows = parseCsv(fs.readFileSync(path.join(dir, 'transfers.csv'), 'utf8'));
    checkCells(rows, cells, label + ', run with Rscript, gives the same table');
  } catch (e) {
    check(false, label + ' runs', String(e.stderr || e));
  } finally {
    fs.rmSync(dir, { recursive: true, force: true });
  }
}

async function download(page, base, id) {
  const href = await page.waitForFunction((id) => {
    const a = document.getElementById(id);
    return a && a.getAttribute('href') && !a.classList.contains('disabled') && a.getAttribute('href');
  }, { timeout: 20000 }, id);
  const url = new URL(await href.jsonValue(), base);
  const r = await fetch(url);
  if (!r.ok) throw new Error('download ' + id + ' failed: HTTP ' + r.status);
  return Buffer.from(await r.arrayBuffer());
}

async function main() {
  const port = await freePort();
  const base = 'http://127.0.0.1:' + port + '/';
  const app = spawn('Rscript', ['-e',
    '.libPaths(c(' + JSON.stringify(lib) + ', .libPaths())); ' +
    'tramvel::run_app(port = ' + port + ', launch.browser = FALSE)'],
  { stdio: ['ignore', 'pipe', 'pipe'] });
  app.log = '';
  app.stdout.on('data', (d) => { app.log += d; });
  app.stderr.on('data', (d) => { app.log += d; });
  let browser;
  try {
    await waitForHttp(base, 60000, app);
    check(/open http:\/\/127\.0\.0\.1:\d+ in your browser/.test(app.log),
          'run_app() prints the address', app.log);
    browser = await puppeteer.launch({
      executablePath: browserPath, headless: true,
      args: ['--no-sandbox', '--disable-dev-shm-usage', '--disable-gpu']
    });
    const page = await browser.newPage();
    page.setDefaultTimeout(60000);
    await page.setViewport({ width: 1280, height: 800 });
    await page.goto(base, { waitUntil: 'networkidle2' });
    await page.waitForFunction(() => window.Shiny && Shiny.shinyapp && Shiny.shinyapp.isConnected());

    // ---- the first run: the shipped example, one click ----------------------
    // Its totals differ: the page has chosen to count the difference as new
    // voters and exits, and says so before the click.
    await waitText(page, '#matching', 'Matched 227 units');
    const firstMatching = await text(page, '#matching');
    check(/counted as new voters and exits/.test(firstMatching) && !/\(-\d/.test(firstMatching),
          'the example: the matching box says how its unequal totals are treated, with no negative count',
          firstMatching);
    await runFit(page);
    check(await page.$('#fit-done') !== null && await page.$('#fit-error') === null,
          'the shipped example fits on the first click',
          await page.$eval('#fit-error', (el) => el.innerText).catch(() => ''));
    await checkTable(page, expected.example.cells, 'example, first click');
    await page.evaluate(() => window.scrollTo(0, 0));
    await page.screenshot({ path: path.join(build, 'app-first-run.png') });

    // ---- the example files, uploaded -------------------------------------
    await page.click('input[name="data-source"][value=two]');
    await upload(page, 'data-file1', 'election1.csv');
    await waitUploaded(page, 'data-file1', 'election1.csv');
    await upload(page, 'data-file2', 'election2.csv');
    await waitUploaded(page, 'data-file2', 'election2.csv');
    await waitText(page, '#matching', 'Matched 227 units');
    await setSelect(page, 'columns-key', 'unit');
    await setSelect(page, 'columns-key_y', 'unit');
    const matching = await text(page, '#matching');
    check(/Left out 13 units found only in the first/.test(matching) &&
          /Left out 11 units found only in the second/.test(matching),
          'the matching summary says which units were left out', matching);

    // unequal totals with the default balance: the package's message
    await runFit(page);
    const unequal = await page.$eval('#fit-error', (el) => el.innerText).catch(() => '');
    check(squash(unequal).includes(squash(expected.unequal)),
          'unequal totals with balance "error": the package\'s message in the page', unequal);
    await page.screenshot({ path: path.join(build, 'app-error.png') });

    await page.click('input[name="change-balance"][value=entry_exit]');
    await runFit(page);
    check(await page.$('#fit-done') !== null, 'the example fits with balance "entry_exit"',
          await page.$eval('#fit-error', (el) => el.innerText).catch(() => ''));
    await page.waitForSelector('#table-percent td[data-origin]');
    await checkTable(page, expected.example.cells, 'example');
    await page.screenshot({ path: path.join(build, 'app-desktop.png') });
    await page.evaluate(() => window.scrollTo(0, 0));
    await page.screenshot({ path: path.join(build, 'app-desktop-top.png') });

    await showTab(page, 'flows');
    await page.waitForFunction(() => { const i = document.querySelector('#flows_tab-flows img'); return i && i.complete && i.naturalWidth > 200; });
    await page.screenshot({ path: path.join(build, 'app-desktop-flows.png') });
    check(true, 'the flow diagram is drawn');
    await showTab(page, 'heatmap');
    await page.waitForFunction(() => { const i = document.querySelector('#heatmap_tab-heatmap img'); return i && i.complete && i.naturalWidth > 200; });
    await page.screenshot({ path: path.join(build, 'app-desktop-heatmap.png') });
    check(true, 'the heat map is drawn');
    await showTab(page, 'diagnostics');
    const diag = await text(page, '#diagnostics-list');
    check(/Contextual diagnostic: \d\.\d{3}/.test(diag) && /intervals/.test(diag) &&
          /Every unit's estimated table adds up/.test(diag),
          'the diagnostics are in words', diag);

    // ---- downloads ----------------------------------------------------------
    await showTab(page, 'downloads');
    const long = parseCsv((await download(page, base, 'downloads-dl_long')).toString('utf8'));
    checkCells(long, expected.example.cells, 'the CSV download (long) equals tramvel()\'s table');
    const wide = parseCsv((await download(page, base, 'downloads-dl_wide')).toString('utf8'));
    const want = byCell(expected.example.cells);
    let wideOk = wide.length === new Set(expected.example.cells.map((c) => c.origin)).size;
    for (const r of wide) {
      for (const k of Object.keys(r)) {
        if (!k.endsWith(' (%)')) continue;
        const c = want.get(r.origin + '\r' + k.slice(0, -4));
        if (!c || Math.abs(Number(r[k]) - 100 * c.proportion) > 1e-9) wideOk = false;
      }
    }
    check(wideOk, 'the CSV download (wide) holds the same row percentages');
    for (const [id, magic] of [['dl_flows_png', '\x89PNG'], ['dl_flows_pdf', '%PDF'],
                               ['dl_heat_png', '\x89PNG'], ['dl_heat_pdf', '%PDF']]) {
      const buf = await download(page, base, 'downloads-' + id);
      check(buf.length > 2000 && buf.subarray(0, 4).toString('latin1') === magic,
            id + ' downloads a ' + (magic.includes('PDF') ? 'PDF' : 'PNG') + ' (' + buf.length + ' bytes)');
    }
    checkScript((await download(page, base, 'downloads-dl_script')).toString('utf8'),
                ['election1.csv', 'election2.csv'], expected.example.cells,
                'the downloaded R script');

    // ---- the phone ------------------------------------------------------------
    await showTab(page, 'table');
    // (isMobile would reload the page and start a new session)
    await page.setViewport({ width: 390, height: 844 });
    await new Promise((r) => setTimeout(r, 800));
    await page.screenshot({ path: path.join(build, 'app-phone.png') });
    const results = await page.$('#table-percent');
    await results.scrollIntoView();
    await new Promise((r) => setTimeout(r, 300));
    await page.screenshot({ path: path.join(build, 'app-phone-table.png') });
    const overflow = await page.evaluate(() => document.documentElement.scrollWidth - window.innerWidth);
    check(overflow <= 1, 'on a phone the page does not scroll sideways (tables scroll in their box)',
          'page is ' + overflow + ' px wider than the screen');
    await showTab(page, 'flows');
    await page.waitForFunction(() => {
      const i = document.querySelector('#flows_tab-flows img');
      return i && i.complete && i.naturalWidth >= 500 && i.naturalWidth < 700;
    });
    await (await page.$('#flows_tab-flows')).scrollIntoView();
    await page.screenshot({ path: path.join(build, 'app-phone-flows.png') });
    await showTab(page, 'table');
    await page.setViewport({ width: 1280, height: 800 });

    // ---- Cancel ----------------------------------------------------------------
    await setSelect(page, 'fit-method', 'lp');
    await page.click('#fit-run');
    await page.waitForSelector('#fit-cancel');
    await waitText(page, '#progress-text', 'elapsed');
    await new Promise((r) => setTimeout(r, 1500));
    const t0 = Date.now();
    await page.click('#fit-cancel');
    await waitText(page, '#fit-note', 'Cancelled', 15000);
    check(Date.now() - t0 < 5000, 'Cancel stops a long fit at once (' + (Date.now() - t0) + ' ms)');
    await setSelect(page, 'fit-method', 'auto');
    await runFit(page);
    check(await page.$('#fit-done') !== null, 'after Cancel the next fit runs',
          await page.$eval('#fit-error', (el) => el.innerText).catch(() => ''));
    await checkTable(page, expected.example.cells, 'example after Cancel');

    // ---- bad files: the package's messages in the page --------------------------
    for (const bad of expected.bad) {
      await upload(page, 'data-file1', bad.file);
      const where = bad.where === 'file' ? '#file-error' : '#matching';
      let shownText = '';
      try {
        await page.waitForFunction((where, want) => {
          const el = document.querySelector(where);
          const squash = (s) => s.replace(/\s+/g, ' ').trim();
          return el && squash(el.innerText).includes(squash(want));
        }, { timeout: 30000 }, where, bad.message);
        shownText = await text(page, where);
      } catch (e) {
        shownText = await page.$eval(where, (el) => el.innerText).catch(() => '(nothing at ' + where + ')');
      }
      check(squash(shownText).includes(squash(bad.message)),
            bad.file + ': the message is shown in the page', 'shown: ' + shownText);
      if (bad.file === 'big.csv') await page.screenshot({ path: path.join(build, 'app-bad-file.png') });
    }
    // a file too large dropped on a file box is refused before it is sent
    await page.evaluate((mb) => {
      const dt = new DataTransfer();
      dt.items.add(new File([new Uint8Array(Math.ceil((mb + 1) * 1024 * 1024))], 'dropped.csv',
                            { type: 'text/csv' }));
      const box = document.getElementById('data-file2').closest('.shiny-input-container')
        .querySelector('input[type=text]');
      box.dispatchEvent(new DragEvent('drop', { dataTransfer: dt, bubbles: true, cancelable: true }));
    }, expected.max_mb);
    await waitText(page, '#file-error', "The file 'dropped\\.csv' is 26\\.0 MB; the app takes files up to 25\\.0 MB", 15000)
      .then(() => check(true, 'a file too large dropped on the page: the message is shown'),
            async () => check(false, 'a file too large dropped on the page: the message is shown',
                              await page.$eval('#file-error', (el) => el.innerText).catch(() => '(no message)')));
    check(app.exitCode === null && await page.evaluate(() => Shiny.shinyapp.isConnected()),
          'the app is still running after the bad files');

    // ---- a real election ------------------------------------------------------------
    await upload(page, 'data-file1', 'nz-party.csv');
    await waitUploaded(page, 'data-file1', 'nz-party.csv');
    // the message about the file refused earlier goes with new data
    const cleared = await page.waitForFunction(() => {
      const el = document.querySelector('#file-error');
      return !el || !el.innerText.includes('dropped.csv');
    }, { timeout: 15000 }).then(() => true, () => false);
    check(cleared, 'a new file clears the message about the file too large',
          'still shown: ' + await page.$eval('#file-error', (el) => el.innerText).catch(() => ''));
    await upload(page, 'data-file2', 'nz-candidate.csv');
    await waitUploaded(page, 'data-file2', 'nz-candidate.csv');
    await waitText(page, '#matching', 'Matched ' + expected.nz.units + ' units');
    await setSelect(page, 'columns-key', 'place');
    await setSelect(page, 'columns-key_y', 'place');
    await page.click('input[name="change-balance"][value=error]');
    await runFit(page);
    check(await page.$('#fit-done') !== null, 'New Zealand ' + expected.nz.year + ', ' +
          expected.nz.district + ': the fit runs',
          await page.$eval('#fit-error', (el) => el.innerText).catch(() => ''));
    await page.waitForSelector('#table-percent td[data-origin]');
    await checkTable(page, expected.nz.cells, 'New Zealand ' + expected.nz.year + ', ' + expected.nz.district);
    await page.screenshot({ path: path.join(build, 'app-desktop-nz.png'), fullPage: true });

    // ---- ten parties, with a column of electorates ----------------------------------
    await upload(page, 'data-file1', 'wide10-1.csv');
    await waitUploaded(page, 'data-file1', 'wide10-1.csv');
    await upload(page, 'data-file2', 'wide10-2.csv');
    await waitUploaded(page, 'data-file2', 'wide10-2.csv');
    await waitText(page, '#matching', 'Matched 60 units');
    const keyShown = await page.$eval('#columns-key', (el) => el.value);
    const districtTicked = await page.$$eval('input[name="columns-cols_x"][value="district"]:checked, ' +
                                             'input[name="columns-cols_y"][value="district"]:checked',
                                             (els) => els.length);
    check(keyShown === 'place' && districtTicked === 0,
          'a column of electorate names is not ticked as a count, and the place is the key',
          'key ' + keyShown + ', district ticked ' + districtTicked + ' times');
    await setSelect(page, 'fit-method', 'goodman');
    await runFit(page);
    check(await page.$('#fit-done') !== null, 'ten parties: the fit runs',
          await page.$eval('#fit-error', (el) => el.innerText).catch(() => ''));
    await checkTable(page, expected.wide10.cells, 'ten parties');
    const fits = await page.evaluate(() => {
      const out = [];
      for (const id of ['table-percent', 'table-count']) {
        const wrap = document.getElementById(id);
        const table = wrap.querySelector('table');
        out.push({ id, right: table.getBoundingClientRect().right, scroll: wrap.scrollWidth - wrap.clientWidth });
      }
      return { tables: out, width: document.documentElement.clientWidth,
               stale: document.querySelectorAll('#fit-error, #matching.alert-danger').length };
    });
    check(fits.tables.every((t) => t.right <= fits.width && t.scroll <= 1),
          'a 10 x 10 table fits in the page at 1280 pixels, without scrolling sideways', JSON.stringify(fits));
    check(fits.stale === 0, 'no error box beside a fit that succeeded', JSON.stringify(fits));
    await page.evaluate(() => window.scrollTo(0, 0));
    await page.screenshot({ path: path.join(build, 'app-wide10.png'), fullPage: true });
    await setSelect(page, 'fit-method', 'auto');

    // ---- people who joined and left the roll ----------------------------------------
    const rolls = expected.rolls;
    // ticks the columns of who joined and left, once drawn for the data
    // loaded last (nothing ticked yet)
    const tickChange = async () => {
      await page.click('input[name="change-change"][value=counts]');
      await page.waitForSelector('input[name="change-entries"][value="' + rolls.entries[0] + '"]', { visible: true });
      await page.waitForFunction(() => !document.querySelector('input[name="change-entries"]:checked, input[name="change-exits"]:checked'),
                                 { timeout: 15000 });
      for (const c of rolls.entries) await page.click('input[name="change-entries"][value="' + c + '"]');
      for (const c of rolls.exits) await page.click('input[name="change-exits"][value="' + c + '"]');
    };
    const ticked = (name) => page.$$eval('input[name="' + name + '"]:checked', (els) => els.map((e) => e.value));
    await upload(page, 'data-file1', 'rolls1.csv');
    await waitUploaded(page, 'data-file1', 'rolls1.csv');
    await upload(page, 'data-file2', 'rolls2.csv');
    await waitUploaded(page, 'data-file2', 'rolls2.csv');
    await waitText(page, '#matching', 'Matched 200 units');
    await setSelect(page, 'columns-key', 'unit');
    await setSelect(page, 'columns-key_y', 'unit');
    await tickChange();
    // the columns ticked as entries and exits are no longer counts of votes
    const untickedOk = await page.waitForFunction((cols) => cols.every((c) =>
      !document.querySelector('input[name="columns-cols_x"][value="' + c + '"]:checked, input[name="columns-cols_y"][value="' + c + '"]:checked')),
    { timeout: 15000 }, rolls.entries.concat(rolls.exits)).then(() => true, () => false);
    check(untickedOk, 'columns ticked as joined / left are unticked among the counts',
          'counts ticked: ' + (await ticked('columns-cols_x')).concat(await ticked('columns-cols_y')).join(', '));
    // ticked again as a count, a column is no longer one of the exits
    const exit0 = rolls.exits[0];
    await page.click('input[name="columns-cols_x"][value="' + exit0 + '"]');
    const backOk = await page.waitForFunction((c) => !document.querySelector('input[name="change-exits"][value="' + c + '"]:checked'),
      { timeout: 15000 }, exit0).then(() => true, () => false);
    check(backOk, 'a column ticked again as a count is unticked among the exits',
          'exits ticked: ' + (await ticked('change-exits')).join(', '));
    await page.click('input[name="change-exits"][value="' + exit0 + '"]');
    await page.waitForFunction((c) => !document.querySelector('input[name="columns-cols_x"][value="' + c + '"]:checked'),
      { timeout: 15000 }, exit0);
    await waitText(page, '#matching', 'account for that');
    await runFit(page);
    check(await page.$('#fit-done') !== null, 'rolls with the people who joined and left per unit: the fit runs',
          await page.$eval('#fit-error', (el) => el.innerText).catch(() => ''));
    await page.waitForSelector('#table-percent td[data-origin]');
    const heads = await page.$$eval('#table-percent tbody th', (ths) => ths.map((t) => t.textContent));
    const cols = await page.$$eval('#table-percent thead th', (ths) => ths.map((t) => t.textContent));
    check(rolls.entries.every((c) => heads.includes(c)) && rolls.exits.every((c) => cols.includes(c)),
          'the table has a row per kind of entry and a column per kind of exit',
          'rows ' + heads.join(', ') + '; columns ' + cols.join(', '));
    await checkTable(page, rolls.cells, 'rolls, entries and exits');
    await page.evaluate(() => window.scrollTo(0, 0));
    await page.screenshot({ path: path.join(build, 'app-gross.png'), fullPage: true });
    // A tab shown again first holds the previous fit's picture: wait for
    // this fit's to arrive.
    for (const [tab, id] of [['flows', 'flows_tab-flows'], ['heatmap', 'heatmap_tab-heatmap']]) {
      await page.evaluate((id) => {
        window.tramvelDrawn = false;
        $(document).on('shiny:value.tramveltest', (e) => { if (e.name === id) window.tramvelDrawn = true; });
      }, id);
      await showTab(page, tab);
      await page.waitForFunction((id) => {
        const i = document.querySelector('#' + id + ' img');
        return window.tramvelDrawn && i && i.complete && i.naturalWidth > 200;
      }, { timeout: 30000 }, id);
      await page.evaluate(() => $(document).off('shiny:value.tramveltest'));
      await page.screenshot({ path: path.join(build, 'app-gross-' + tab + '.png') });
    }
    await showTab(page, 'downloads');
    checkScript((await download(page, base, 'downloads-dl_script')).toString('utf8'),
                ['rolls1.csv', 'rolls2.csv'], rolls.cells,
                'the R script with entries and exits');
    await showTab(page, 'table');

    // only an exit rate: some units' entries are clipped at 0, and the
    // package's message says so
    await page.click('input[name="change-change"][value=rate]');
    await page.waitForSelector('#change-exit_rate', { visible: true });
    await page.click('#change-exit_rate', { clickCount: 3 });
    await page.type('#change-exit_rate', '8');
    await runFit(page);
    check(await page.$('#fit-said') !== null, 'an exit rate of 8%: the page says the fit gave a message',
          await page.$eval('#fit-error', (el) => el.innerText).catch(() => '(no error)'));
    await checkTable(page, rolls.rate_cells, 'rolls, exit rate 8%');
    await showTab(page, 'diagnostics');
    // (the list of the previous fit shows until this fit's is drawn)
    await page.waitForFunction((want) => {
      const el = document.querySelector('#diagnostics-list');
      const squash = (s) => s.replace(/\s+/g, ' ').trim();
      return el && squash(el.innerText).includes(squash(want));
    }, { timeout: 20000 }, rolls.clipped).catch(() => null);
    const rateDiag = await text(page, '#diagnostics-list');
    check(squash(rateDiag).includes(squash(rolls.clipped)),
          'an exit rate of 8%: the package\'s message on clipped entries is in the diagnostics', rateDiag);
    await page.evaluate(() => window.scrollTo(0, 0));
    await page.screenshot({ path: path.join(build, 'app-gross-rate.png'), fullPage: true });
    await showTab(page, 'table');

    // exits above a unit's roll: the package's message
    await page.click('input[name="change-change"][value=counts]');
    await upload(page, 'data-file1', 'rolls1-bad.csv');
    await waitUploaded(page, 'data-file1', 'rolls1-bad.csv');
    await waitText(page, '#matching', 'Matched 200 units');
    await setSelect(page, 'columns-key', 'unit');
    await tickChange();
    await runFit(page);
    const exceed = await page.$eval('#fit-error', (el) => el.innerText).catch(() => '');
    check(squash(exceed).includes(squash(rolls.exceed)),
          'exits above the roll: the package\'s message in the page', exceed);
    await page.evaluate(() => window.scrollTo(0, 0));
    await page.screenshot({ path: path.join(build, 'app-gross-error.png') });
  } catch (e) {
    console.log('The app\'s output:\n' + app.log.split('\n').slice(-40).join('\n'));
    throw e;
  } finally {
    if (browser) await browser.close();
    app.kill('SIGTERM');
  }
}

main().then(() => {
  console.log(failures ? failures + ' check(s) failed' : 'all checks passed');
  process.exit(failures ? 1 : 0);
}, (e) => {
  console.log('FAIL ' + (e && e.stack || e));
  process.exit(1);
});

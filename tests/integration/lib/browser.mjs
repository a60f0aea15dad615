// Headless Chromium for the status page tests: Debian's browser driven by
// puppeteer-core, with a page that records every request, answer, console
// message, script error and Content-Security-Policy violation.
import fs from 'node:fs';
import { createRequire } from 'node:module';
import puppeteer from 'puppeteer-core';

export const CHROMIUM = '/usr/bin/chromium';
export const haveChromium = fs.existsSync(CHROMIUM);
const require = createRequire(import.meta.url);
export const AXE_PATH = require.resolve('axe-core/axe.min.js');

export function launchBrowser() {
  return puppeteer.launch({
    executablePath: CHROMIUM,
    headless: true,
    args: ['--no-sandbox', '--disable-gpu', '--no-first-run', '--disable-extensions'],
  });
}

// A new page whose traffic and messages are kept in `page.record`:
// requests (url, method, body), responses (url, status, headers, bytes),
// console messages (type, text), page errors and CSP violations.
export async function recordedPage(browser, { width = 1280, height = 900, bypassCSP = false } = {}) {
  const page = await browser.newPage();
  await page.setViewport({ width, height });
  if (bypassCSP) await page.setBypassCSP(true);
  const record = { requests: [], responses: [], console: [], errors: [], bodies: [] };
  page.record = record;
  page.on('request', (req) => record.requests.push({ url: req.url(), method: req.method(), body: req.postData() }));
  page.on('response', (res) => {
    const entry = { url: res.url(), status: res.status(), headers: res.headers(), bytes: null };
    record.responses.push(entry);
    // Bodies are fetched as they come, so that their sizes are known once the page settled.
    record.bodies.push(res.buffer().then((b) => { entry.bytes = b.length; }, () => {}));
  });
  page.on('console', (msg) => record.console.push({ type: msg.type(), text: msg.text() }));
  page.on('pageerror', (err) => record.errors.push(String(err)));
  await page.evaluateOnNewDocument(() => {
    window.cspViolations = [];
    document.addEventListener('securitypolicyviolation', (e) => {
      window.cspViolations.push(`${e.violatedDirective} ${e.blockedURI}`);
    });
  });
  return page;
}

// Polls `fn` in the page until it answers something truthy, or fails with
// `what` after `timeout` ms.
export async function waitInPage(page, what, fn, arg, timeout = 5000) {
  try {
    const handle = await page.waitForFunction(fn, { timeout, polling: 100 }, arg);
    return await handle.jsonValue();
  } catch (e) {
    throw new Error(`${what}: ${e.message}`);
  }
}

// Runs axe-core in a page opened with bypassCSP and answers its violations
// of impact serious or critical.
export async function seriousAxeViolations(page) {
  await page.addScriptTag({ path: AXE_PATH });
  const result = await page.evaluate(() => window.axe.run(document, { resultTypes: ['violations'] }));
  return result.violations
    .filter((v) => v.impact === 'serious' || v.impact === 'critical')
    .map((v) => `${v.id} (${v.impact}): ${v.help} at ${v.nodes.map((n) => n.target.join(' ')).join(', ')}`);
}

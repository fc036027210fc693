// The browser's half of send_page_bench.sh: headless Chromium (puppeteer-core)
// on the send page of a server on 127.0.0.1.
//
//   node send_page_bench.mjs upload URL FILE   one file through the page: seconds from picking it to "saved"
//   node send_page_bench.mjs throttled URL P   the page under DevTools' preset P ("Slow 3G"): milliseconds to controls shown
//   node send_page_bench.mjs sink PORT PAGE    a server on 127.0.0.1:PORT that serves the page's HTML (the
//                                              file PAGE) at every GET and reads each upload to its end,
//                                              storing nothing: what the browser and curl reach on their own
//
// NODE_MODULES names the directory that holds puppeteer-core, CHROMIUM the
// browser (a path). Prints "key value" lines.
import { createRequire } from 'node:module';
import fs from 'node:fs';
import http from 'node:http';

const [mode, url, file] = process.argv.slice(2);
if (mode === 'sink') {
    const page = fs.readFileSync(file);
    http.createServer((req, res) => {
        if (req.method === 'GET') {
            res.writeHead(200, { 'Content-Type': 'text/html; charset=utf-8', 'Cache-Control': 'no-store' });
            res.end(page);
            return;
        }
        let n = 0;
        req.on('data', (d) => (n += d.length));
        req.on('end', () => {
            // The token check (a form without a file) gets what the server answers to it.
            if (n < 4096) {
                res.writeHead(400, { 'Content-Type': 'text/plain; charset=utf-8' });
                res.end('no file\n');
            } else {
                res.writeHead(200, { 'Content-Type': 'application/json' });
                res.end('{"saved":"video.mov"}');
            }
        });
    }).listen(Number(url), '127.0.0.1');
    await new Promise(() => {});
}
const require = createRequire(process.env.NODE_MODULES + '/');
const puppeteer = require('puppeteer-core');

const browser = await puppeteer.launch({
    executablePath: process.env.CHROMIUM,
    headless: true,
    args: ['--disable-gpu', '--no-first-run', '--disable-background-networking', '--disable-component-update',
        ...(process.getuid() === 0 ? ['--no-sandbox'] : [])],
    env: { ...process.env, LANG: 'C.UTF-8' },
    protocolTimeout: 1200000,
});
try {
    const page = await browser.newPage();
    // As a person's browser runs: without DevTools' network log, which
    // costs it a third of its upload speed (puppeteer turns it on).
    await page._client().send('Network.disable');
    await page.setViewport({ width: 1280, height: 800 });
    if (mode === 'upload') {
        await page.goto(url, { waitUntil: 'load' });
        await page.waitForSelector('#pick');
        // The token is checked before the first file; wait for it, so that
        // the timing is of the file alone.
        await page.waitForFunction(() => /token accepted/.test(document.querySelector('#token-state').textContent), {
            timeout: 10000,
        });
        const input = await page.$('#pick');
        const start = Date.now();
        await input.uploadFile(file);
        await page.waitForFunction(
            () => {
                const f = document.querySelector('#queue .file');
                return f && ['saved', 'failed', 'cancelled'].includes(f.dataset.state);
            },
            { timeout: 1200000, polling: 50 },
        );
        const seconds = (Date.now() - start) / 1000;
        const state = await page.$eval('#queue .file', (f) => f.dataset.state + ' ' + f.querySelector('.result').textContent);
        console.log('seconds', seconds);
        console.log('result', state);
    } else if (mode === 'throttled') {
        const c = puppeteer.PredefinedNetworkConditions[file];
        await page.emulateNetworkConditions(c);
        await page.goto(url, { waitUntil: 'domcontentloaded' });
        // Usable: the file picker's control and the queue are on the screen.
        await page.waitForFunction(
            () => {
                const shown = (sel) => {
                    const e = document.querySelector(sel);
                    if (!e) return false;
                    const r = e.getBoundingClientRect();
                    return r.width > 0 && r.height > 0 && getComputedStyle(e).visibility !== 'hidden';
                };
                if (shown('#drop') && (shown('#pick') || shown('label[for="pick"]')) && document.querySelector('#queue'))
                    window.__usable = window.__usable || performance.now();
                return window.__usable;
            },
            { polling: 'raf', timeout: 60000 },
        );
        const t = await page.evaluate(() => {
            const nav = performance.getEntriesByType('navigation')[0];
            return { usable: window.__usable, firstByte: nav.responseStart, lastByte: nav.responseEnd, bytes: nav.encodedBodySize };
        });
        console.log('usable-ms', Math.round(t.usable));
        console.log('first-byte-ms', Math.round(t.firstByte));
        console.log('last-byte-ms', Math.round(t.lastByte));
        console.log('page-bytes', t.bytes);
        console.log('throttle', `latency ${c.latency} ms, ${Math.round((c.download * 8) / 1000)} kbit/s down`);
    } else {
        throw new Error('unknown mode ' + mode);
    }
} finally {
    await browser.close();
}

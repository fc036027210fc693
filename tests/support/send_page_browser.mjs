// Drives the send page in a running Chromium for tests/send_page_browser_test.cpp:
// opens the page as a phone or a desktop would, picks files, watches the
// page until each file ends, and prints what it saw, one "key=value" a line
// (a backslash and a newline in a value escaped as \\ and \n). The test
// judges; this script only looks.
//
//   node send_page_browser.mjs JOB.json
//
// The job (JSON): nodeModules (the directory that holds puppeteer-core), ws
// (the browser's DevTools address), url (the page's address, with its
// fragment), files (paths to pick), view ("phone" or "desktop"), inject
// ("none", "no-storage-missing", "no-storage-throwing"), relay (null, or
// {cutAfter: N, cuts: K}: the page is opened through a TCP relay on
// 127.0.0.1 that counts what the browser sends and, with N > 0, cuts each of
// the first K connections (default 1) that carry more than N bytes), until ("done": every file ended, or
// "wrong-token"), timeoutMs, followFilesLink, headers (log every request's
// headers), screenshot (a path or null).
import { createRequire } from 'node:module';
import fs from 'node:fs';
import net from 'node:net';

const job = JSON.parse(fs.readFileSync(process.argv[2], 'utf8'));
const require = createRequire(job.nodeModules + '/');
const puppeteer = require('puppeteer-core');

const lines = [];
const put = (key, value) => lines.push(key + '=' + String(value).replace(/\\/g, '\\\\').replace(/\n/g, '\\n'));
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

// A relay on 127.0.0.1 in front of the server: counts the bytes the browser
// sends and the upload requests it starts; cuts one connection on request.
function startRelay(targetPort, cutAfter, cuts) {
    const stats = { clientBytes: 0, uploadRequests: 0, cuts: 0 };
    const server = net.createServer((client) => {
        const upstream = net.connect(targetPort, '127.0.0.1');
        let carried = 0;
        let tail = '';
        client.on('data', (data) => {
            stats.clientBytes += data.length;
            const text = tail + data.toString('latin1');
            stats.uploadRequests += (text.match(/POST \/upload /g) || []).length;
            tail = text.slice(-12);
            carried += data.length;
            if (cutAfter > 0 && stats.cuts < cuts && carried > cutAfter) {
                stats.cuts++;
                client.resetAndDestroy();
                upstream.destroy();
                return;
            }
            if (!upstream.write(data)) client.pause();
        });
        upstream.on('drain', () => client.resume());
        upstream.on('data', (data) => {
            if (!client.write(data)) upstream.pause();
        });
        client.on('drain', () => upstream.resume());
        client.on('end', () => upstream.end());
        upstream.on('end', () => client.end());
        for (const [a, b] of [[client, upstream], [upstream, client]]) {
            a.on('error', () => b.destroy());
            a.on('close', () => b.destroy());
        }
    });
    return new Promise((resolve) => server.listen(0, '127.0.0.1', () => resolve({ server, stats, port: server.address().port })));
}

const views = {
    phone: {
        viewport: { width: 390, height: 844, deviceScaleFactor: 2, isMobile: true, hasTouch: true },
        userAgent:
            'Mozilla/5.0 (iPhone; CPU iPhone OS 17_5 like Mac OS X) AppleWebKit/605.1.15 (KHTML, like Gecko) Version/17.5 Mobile/15E148 Safari/604.1',
    },
    desktop: {
        viewport: { width: 1280, height: 800, deviceScaleFactor: 1, isMobile: false, hasTouch: false },
        userAgent:
            'Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/124.0.0.0 Safari/537.36',
    },
};

// Scripts run before the page's own: take away what a plain-HTTP LAN page
// or a locked-down browser lacks, and watch for markup made from a name.
const injections = {
    'no-storage-missing': () => {
        delete Navigator.prototype.wakeLock;
        Object.defineProperty(window, 'localStorage', { get: () => undefined, configurable: true });
    },
    'no-storage-throwing': () => {
        delete Navigator.prototype.wakeLock;
        Object.defineProperty(window, 'localStorage', {
            get: () => {
                throw new DOMException('access to storage is denied', 'SecurityError');
            },
            configurable: true,
        });
    },
};
function watchMarkup() {
    window.__made = [];
    const look = (node) => {
        if (node.nodeType !== 1) return;
        for (const e of [node, ...node.querySelectorAll('*')])
            if (e.tagName === 'IMG' || [...e.attributes].some((a) => a.name.startsWith('on')))
                window.__made.push(e.outerHTML.slice(0, 200));
    };
    new MutationObserver((records) => records.forEach((r) => r.addedNodes.forEach(look))).observe(document, {
        childList: true,
        subtree: true,
    });
    window.alert = () => window.__made.push('alert ran');
}
// How many uploads the page has under way at once, as the page itself sees
// them (the end of one and the start of the next are ordered here, not in
// the browser's network events).
function watchUploads() {
    window.__uploads = { running: 0, most: 0, started: 0 };
    const open = XMLHttpRequest.prototype.open;
    const send = XMLHttpRequest.prototype.send;
    XMLHttpRequest.prototype.open = function (method, url, ...rest) {
        this.__upload = String(method).toUpperCase() === 'POST' && new URL(url, location.href).pathname === '/upload';
        return open.call(this, method, url, ...rest);
    };
    XMLHttpRequest.prototype.send = function (...args) {
        if (this.__upload) {
            const u = window.__uploads;
            u.started++;
            u.most = Math.max(u.most, ++u.running);
            // Done at readyState 4, which comes before the load, error and
            // abort events that a page starts its next upload from.
            let done = false;
            const end = () => {
                if (!done && this.readyState === 4) {
                    done = true;
                    u.running--;
                }
            };
            this.addEventListener('readystatechange', end);
            this.addEventListener('loadend', () => {
                if (!done) {
                    done = true;
                    u.running--;
                }
            });
        }
        return send.apply(this, args);
    };
}

function queueState() {
    const text = (e) => (e ? e.textContent : null);
    const visible = (e) => !!e && !e.hidden && getComputedStyle(e).display !== 'none' && getComputedStyle(e).visibility !== 'hidden';
    return {
        files: [...document.querySelectorAll('#queue .file')].map((f) => ({
            state: f.dataset.state,
            name: text(f.querySelector('.name')),
            result: text(f.querySelector('.result')),
            pct: text(f.querySelector('.pct')),
            bar: f.querySelector('progress.bar') ? f.querySelector('progress.bar').value : null,
            barMax: f.querySelector('progress.bar') ? f.querySelector('progress.bar').max : null,
            retryShown: visible(f.querySelector('button.retry')),
        })),
        tokenState: text(document.querySelector('#token-state')),
        tokenFormShown: visible(document.querySelector('#token-form')),
        keepAwakeShown: visible(document.querySelector('#keep-awake')),
        keepAwakeText: text(document.querySelector('#keep-awake')),
        total: document.querySelector('#total') ? document.querySelector('#total').value : null,
        totalMax: document.querySelector('#total') ? document.querySelector('#total').max : null,
        totalText: text(document.querySelector('#total-text')),
        statusLive: document.querySelector('#status') ? document.querySelector('#status').getAttribute('aria-live') : null,
        filesHref: document.querySelector('a#files-link') ? document.querySelector('a#files-link').getAttribute('href') : null,
        scrollWidth: Math.max(document.documentElement.scrollWidth, document.body ? document.body.scrollWidth : 0),
        clientWidth: document.documentElement.clientWidth,
        innerWidth: window.innerWidth,
        made: window.__made || [],
        uploads: window.__uploads || {},
        stored: (() => {
            try {
                return window.localStorage ? window.localStorage.getItem('brimlet.token') : null;
            } catch {
                return null;
            }
        })(),
    };
}

const ended = new Set(['saved', 'failed', 'cancelled']);

async function main() {
    const browser = await puppeteer.connect({ browserWSEndpoint: job.ws, defaultViewport: null, protocolTimeout: 300000 });
    const context = await browser.createBrowserContext();
    let relay = null;
    try {
        const page = await context.newPage();
        // Without DevTools' network log, which costs the browser a third of
        // its upload speed; the headers are logged where the job asks.
        await page._client().send('Network.disable');
        await page.emulate(views[job.view || 'phone']);
        if (injections[job.inject]) await page.evaluateOnNewDocument(injections[job.inject]);
        await page.evaluateOnNewDocument(watchMarkup);
        await page.evaluateOnNewDocument(watchUploads);
        let dialogs = 0;
        page.on('dialog', async (d) => {
            dialogs++;
            await d.dismiss().catch(() => {});
        });

        // Every request's headers as the browser sent them.
        const cdp = await page.createCDPSession();
        if (job.headers) await cdp.send('Network.enable');
        const requests = new Map();
        cdp.on('Network.requestWillBeSent', (e) => {
            if (!requests.has(e.requestId)) requests.set(e.requestId, { headers: [] });
            Object.assign(requests.get(e.requestId), { url: e.request.url, method: e.request.method });
        });
        cdp.on('Network.requestWillBeSentExtraInfo', (e) => {
            if (!requests.has(e.requestId)) requests.set(e.requestId, { url: '?', method: '?', headers: [] });
            requests.get(e.requestId).headers.push(e.headers);
        });

        let heapMost = 0;
        let sampling = true;
        const sampler = (async () => {
            while (sampling) {
                try {
                    const h = await cdp.send('Runtime.getHeapUsage');
                    heapMost = Math.max(heapMost, h.usedSize);
                } catch {}
                await sleep(100);
            }
        })();

        const url = new URL(job.url);
        if (job.relay) {
            relay = await startRelay(Number(url.port), job.relay.cutAfter || 0, job.relay.cuts || 1);
            url.port = String(relay.port);
        }
        const started = Date.now();
        await page.goto(url.href, { waitUntil: 'load' });
        put('address-after-load', page.url());
        await page.waitForSelector('#pick', { timeout: 10000 });
        if (job.files && job.files.length) {
            const input = await page.$('#pick');
            await input.uploadFile(...job.files);
        }

        const deadline = started + (job.timeoutMs || 60000);
        const statesSeen = new Set();
        let state;
        let timedOut = false;
        for (;;) {
            state = await page.evaluate(queueState);
            state.files.forEach((f) => statesSeen.add(f.state));
            if (job.until === 'wrong-token') {
                if ((state.tokenState || '').includes('wrong token')) {
                    put('wrong-token-ms', Date.now() - started);
                    await sleep(500); // what the browser still sends after it
                    state = await page.evaluate(queueState);
                    break;
                }
            } else if (state.files.length >= (job.files || []).length && state.files.every((f) => ended.has(f.state))) {
                break;
            }
            if (Date.now() > deadline) {
                timedOut = true;
                break;
            }
            await sleep(100);
        }
        put('timed-out', timedOut);
        put('elapsed-ms', Date.now() - started);
        sampling = false;
        await sampler;

        state.files.forEach((f, i) => {
            for (const k of ['state', 'name', 'result', 'pct', 'bar', 'barMax', 'retryShown']) put(`file.${i}.${k}`, f[k]);
        });
        put('files', state.files.length);
        put('states-seen', [...statesSeen].sort().join(' '));
        for (const k of ['tokenState', 'tokenFormShown', 'keepAwakeShown', 'keepAwakeText', 'total', 'totalMax', 'totalText',
            'statusLive', 'filesHref', 'scrollWidth', 'clientWidth', 'innerWidth', 'stored'])
            put(k, state[k]);
        state.made.forEach((m) => put('made', m));
        put('dialogs', dialogs);
        put('heap-most', heapMost);
        put('uploads-at-once', state.uploads.most);
        put('uploads-started', state.uploads.started);
        put('address-at-end', page.url());
        if (relay) {
            put('relay-client-bytes', relay.stats.clientBytes);
            put('relay-upload-requests', relay.stats.uploadRequests);
            put('relay-cuts', relay.stats.cuts);
        }
        if (job.screenshot) await page.screenshot({ path: job.screenshot });

        if (job.followFilesLink) {
            await Promise.all([page.waitForNavigation({ waitUntil: 'load' }), page.click('a#files-link')]);
            put('after-link', page.url());
        }
        await sleep(100); // the last extra-info events
        for (const r of requests.values()) {
            put('request', `${r.method} ${r.url}`);
            for (const h of r.headers)
                for (const [name, value] of Object.entries(h)) put(`header.${name.toLowerCase()}`, value);
        }
    } finally {
        await context.close().catch(() => {});
        await browser.disconnect();
        if (relay) relay.server.close();
    }
}

main().then(
    () => {
        process.stdout.write(lines.join('\n') + '\n');
        process.exit(0);
    },
    (e) => {
        process.stdout.write(lines.join('\n') + '\n');
        process.stderr.write('driver: ' + (e && e.stack ? e.stack : e) + '\n');
        process.exit(1);
    },
);

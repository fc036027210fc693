// The upload peer of bench/compare.sh: a Node.js server on the busboy package
// that streams each file part of a multipart/form-data POST straight to a file
// of its own in the directory given, and answers with the stored names as
// JSON once every part is on disk. GET / answers "ok" (the start-up probe).
//
//   node busboy_server.js HOST PORT DIR
//
// busboy is installed by compare.sh into the bench build directory and found
// through NODE_PATH.
'use strict';

const http = require('http');
const fs = require('fs');
const path = require('path');
const busboy = require('busboy');

const [host, port, dir] = process.argv.slice(2);
let serial = 0;

function upload(req, res) {
    let bb;
    try {
        bb = busboy({ headers: req.headers });
    } catch (e) {
        res.writeHead(400, { 'Content-Type': 'text/plain' });
        res.end(String(e.message) + '\n');
        return;
    }
    const saved = [];
    const writes = [];
    let failed = null;
    bb.on('file', (name, file, info) => {
        if (name !== 'file') {
            file.resume();
            return;
        }
        // A name of our own per file, so that concurrent uploads of the same
        // name never share a file.
        const stored = `${++serial}-${path.basename(info.filename || 'unnamed')}`;
        const out = fs.createWriteStream(path.join(dir, stored), { flags: 'wx' });
        writes.push(new Promise((resolve) => {
            out.on('finish', resolve);
            out.on('error', (e) => {
                failed = failed || e;
                file.resume();
                resolve();
            });
        }));
        file.pipe(out);
        saved.push(stored);
    });
    bb.on('error', (e) => {
        failed = failed || e;
    });
    bb.on('close', () => {
        Promise.all(writes).then(() => {
            if (failed || saved.length === 0) {
                res.writeHead(failed ? 500 : 400, { 'Content-Type': 'text/plain' });
                res.end((failed ? String(failed.message) : 'no file') + '\n');
                return;
            }
            const body = saved.length === 1
                ? JSON.stringify({ saved: saved[0] })
                : JSON.stringify(saved.map((s) => ({ saved: s })));
            res.writeHead(200, { 'Content-Type': 'application/json' });
            res.end(body);
        });
    });
    req.pipe(bb);
}

const server = http.createServer((req, res) => {
    if (req.method === 'POST' && req.url.split('?')[0] === '/upload') {
        upload(req, res);
        return;
    }
    if (req.method === 'GET' && req.url === '/') {
        res.writeHead(200, { 'Content-Type': 'text/plain; charset=utf-8' });
        res.end('ok');
        return;
    }
    res.writeHead(404, { 'Content-Type': 'text/plain' });
    res.end('404 page not found\n');
});
// Node's defaults close idle and slow requests; the benchmark wants neither.
server.requestTimeout = 0;
server.headersTimeout = 0;
server.keepAliveTimeout = 60000;
server.listen(Number(port), host);

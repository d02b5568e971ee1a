#!/usr/bin/env node
// Starts the table emulator in memory on a free loopback port, prints "port <n>" once it listens,
// and runs until its standard input closes or it is killed. A line "delay <ms>" on standard input
// holds every later request that long before the emulator sees it (for slow-service tests); the
// launcher confirms it with the same line on standard output.
// Usage: node dynalite_launcher.js
'use strict';

const dynalite = require('dynalite');
const readline = require('readline');

const server = dynalite({ createTableMs: 0, deleteTableMs: 0, updateTableMs: 0 });
const handlers = server.listeners('request');
server.removeAllListeners('request');

let delayMs = 0;
server.on('request', (request, response) => {
  const handle = () => handlers.forEach((handler) => handler.call(server, request, response));
  if (delayMs > 0) {
    setTimeout(handle, delayMs);
  } else {
    handle();
  }
});

server.listen(0, '127.0.0.1', () => console.log(`port ${server.address().port}`));
server.on('error', (error) => {
  console.error(error);
  process.exit(1);
});

const input = readline.createInterface({ input: process.stdin });
input.on('line', (line) => {
  const match = /^delay (\d+)$/.exec(line.trim());
  if (match) {
    delayMs = Number(match[1]);
    console.log(`delay ${delayMs}`);
  }
});
input.on('close', () => process.exit(0));

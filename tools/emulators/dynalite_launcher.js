#!/usr/bin/env node
// Starts the table emulator in memory on a free loopback port, prints "port <n>" once it listens,
// and runs until its standard input closes or it is killed. A line "delay <ms>" on standard input
// holds every later request that long before the emulator sees it (for slow-service tests); the
// launcher confirms it with the same line on standard output. A line "table <name> <hash key>"
// creates a table with that string hash key and answers "table <name>" once it is active, or
// "error <message>".
// Usage: node dynalite_launcher.js
'use strict';

const dynalite = require('dynalite');
const http = require('http');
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

// The emulator checks only that a request is signed, not the signature.
function call(target, body) {
  return new Promise((resolve, reject) => {
    const text = JSON.stringify(body);
    const request = http.request({
      host: '127.0.0.1',
      port: server.address().port,
      method: 'POST',
      headers: {
        'Content-Type': 'application/x-amz-json-1.0',
        'X-Amz-Target': `DynamoDB_20120810.${target}`,
        'X-Amz-Date': '20240101T000000Z',
        Authorization: 'AWS4-HMAC-SHA256 Credential=bench/20240101/eu-north-1/dynamodb/aws4_request, ' +
          'SignedHeaders=host;x-amz-date;x-amz-target, Signature=00',
      },
    }, (response) => {
      let answer = '';
      response.on('data', (chunk) => { answer += chunk; });
      response.on('end', () => (response.statusCode === 200 ? resolve(JSON.parse(answer)) : reject(new Error(answer))));
    });
    request.on('error', reject);
    request.end(text);
  });
}

async function createTable(name, hashKey) {
  await call('CreateTable', {
    TableName: name,
    AttributeDefinitions: [{ AttributeName: hashKey, AttributeType: 'S' }],
    KeySchema: [{ AttributeName: hashKey, KeyType: 'HASH' }],
    ProvisionedThroughput: { ReadCapacityUnits: 5, WriteCapacityUnits: 5 },
  });
  for (let attempt = 0; attempt < 100; attempt += 1) {
    const description = await call('DescribeTable', { TableName: name });
    if (description.Table.TableStatus === 'ACTIVE') {
      return;
    }
    await new Promise((resolve) => setTimeout(resolve, 20));
  }
  throw new Error(`table ${name} did not become active`);
}

const input = readline.createInterface({ input: process.stdin });
input.on('line', (line) => {
  const delay = /^delay (\d+)$/.exec(line.trim());
  if (delay) {
    delayMs = Number(delay[1]);
    console.log(`delay ${delayMs}`);
  }
  const table = /^table (\S+) (\S+)$/.exec(line.trim());
  if (table) {
    createTable(table[1], table[2]).then(
      () => console.log(`table ${table[1]}`),
      (error) => console.log(`error ${String(error.message).replace(/\s+/g, ' ')}`),
    );
  }
});
input.on('close', () => process.exit(0));

#!/usr/bin/env node
// Starts the storage emulator on a free loopback port with one bucket, prints "port <n>" once it
// listens, and runs until its standard input closes or it is killed.
// Usage: node s3rver_launcher.js <data folder> <bucket>
'use strict';

const S3rver = require('s3rver');

const [directory, bucket] = process.argv.slice(2);
if (!directory || !bucket) {
  console.error('usage: s3rver_launcher.js <data folder> <bucket>');
  process.exit(2);
}

const server = new S3rver({
  address: '127.0.0.1',
  port: 0,
  silent: true,
  directory,
  configureBuckets: [{ name: bucket }],
});

server.run().then(
  ({ port }) => console.log(`port ${port}`),
  (error) => {
    console.error(error);
    process.exit(1);
  },
);
process.stdin.on('end', () => process.exit(0));
process.stdin.resume();

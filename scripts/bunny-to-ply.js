#!/usr/bin/env node
// Writes the Stanford bunny of the npm package "bunny" as a binary PLY mesh in
// metres. Usage: node scripts/bunny-to-ply.js PACKAGE_DIR OUT.ply
// The package's coordinates are scaled by 0.0158, which gives the size of the
// original scan (about 15.6 cm wide, 15.3 cm tall, y up).
'use strict';
const fs = require('fs');
const path = require('path');

const [pkgDir, out] = process.argv.slice(2);
if (!pkgDir || !out) {
  console.error('usage: node scripts/bunny-to-ply.js PACKAGE_DIR OUT.ply');
  process.exit(2);
}
const bunny = require(path.resolve(pkgDir));
const scale = 0.0158;
const header =
  'ply\nformat binary_little_endian 1.0\n' +
  'comment Stanford bunny (Stanford 3D Scanning Repository) from the npm package "bunny" 1.0.1, scaled to metres\n' +
  `element vertex ${bunny.positions.length}\nproperty float x\nproperty float y\nproperty float z\n` +
  `element face ${bunny.cells.length}\nproperty list uchar int vertex_indices\nend_header\n`;
const body = Buffer.alloc(bunny.positions.length * 12 + bunny.cells.length * 13);
let o = 0;
for (const p of bunny.positions) {
  for (const c of p) { body.writeFloatLE(c * scale, o); o += 4; }
}
for (const cell of bunny.cells) {
  if (cell.length !== 3) throw new Error('expected triangles only');
  body.writeUInt8(3, o); o += 1;
  for (const v of cell) { body.writeInt32LE(v, o); o += 4; }
}
fs.writeFileSync(out, Buffer.concat([Buffer.from(header, 'ascii'), body]));
console.log(`${out}: ${bunny.positions.length} vertices, ${bunny.cells.length} triangles`);

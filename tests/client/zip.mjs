// A small reader of ZIP archives for the tests: every entry by name, with what
// its local header and the central directory say about it, read independently
// so that a disagreement between the two shows.
import { crc32, inflateRawSync } from 'node:zlib';

export function readZip(bytes) {
  const buf = Buffer.from(bytes);
  let end = buf.length - 22;
  while (end >= 0 && buf.readUInt32LE(end) !== 0x06054b50) end--;
  if (end < 0) throw new Error('no end-of-central-directory record');
  const count = buf.readUInt16LE(end + 10);
  const cdSize = buf.readUInt32LE(end + 12);
  const cdAt = buf.readUInt32LE(end + 16);
  const entries = [];
  let p = cdAt;
  for (let k = 0; k < count; k++) {
    if (buf.readUInt32LE(p) !== 0x02014b50) throw new Error(`central entry ${k}: bad signature`);
    const method = buf.readUInt16LE(p + 10), crc = buf.readUInt32LE(p + 16);
    const csize = buf.readUInt32LE(p + 20), size = buf.readUInt32LE(p + 24);
    const nlen = buf.readUInt16LE(p + 28), xlen = buf.readUInt16LE(p + 30), clen = buf.readUInt16LE(p + 32);
    const at = buf.readUInt32LE(p + 42);
    const name = buf.toString('utf8', p + 46, p + 46 + nlen);
    if (buf.readUInt32LE(at) !== 0x04034b50) throw new Error(`${name}: bad local header signature`);
    const local = {
      method: buf.readUInt16LE(at + 8), crc: buf.readUInt32LE(at + 14), csize: buf.readUInt32LE(at + 18),
      size: buf.readUInt32LE(at + 22), name: buf.toString('utf8', at + 30, at + 30 + buf.readUInt16LE(at + 26)),
    };
    const from = at + 30 + buf.readUInt16LE(at + 26) + buf.readUInt16LE(at + 28);
    const raw = buf.subarray(from, from + csize);
    const data = method === 0 ? Buffer.from(raw) : inflateRawSync(raw);
    entries.push({ name, method, crc, csize, size, local, data, actualCrc: crc32(data) >>> 0 });
    p += 46 + nlen + xlen + clen;
  }
  if (p !== cdAt + cdSize) throw new Error('the central directory size does not add up');
  return entries;
}

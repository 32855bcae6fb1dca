// Draws the page's icon (a warm glowing light above a violet bar on a dark tile) and writes it as
// a Windows icon with 16, 32 and 48 pixel images.  Usage: node make-favicon.mjs <out.ico>
import { writeFileSync } from 'node:fs';

const out = process.argv[2];
if (!out) {
  console.error('usage: make-favicon.mjs <out.ico>');
  process.exit(2);
}

const clamp = (v) => Math.max(0, Math.min(1, v));
const mix = (a, b, t) => a.map((x, i) => x + (b[i] - x) * t);

// Colour and coverage of one point of the unit square (y down).
function shade(x, y) {
  const tile = [20, 26, 46];
  // rounded tile
  const r = 0.22;
  const dx = Math.max(Math.abs(x - 0.5) - (0.5 - r), 0);
  const dy = Math.max(Math.abs(y - 0.5) - (0.5 - r), 0);
  if (Math.hypot(dx, dy) > r) return [0, 0, 0, 0];
  let c = tile;
  const d = Math.hypot(x - 0.5, y - 0.43);
  // glow halo
  c = mix(c, [251, 86, 7], clamp(0.35 - d) * 0.9);
  if (d < 0.23) {
    const t = d / 0.23;
    c = t < 0.45 ? mix([255, 247, 214], [255, 183, 3], t / 0.45) : mix([255, 183, 3], [251, 86, 7], (t - 0.45) / 0.55);
  }
  if (y > 0.73 && y < 0.8 && x > 0.28 && x < 0.72) c = [139, 92, 246];
  if (y > 0.84 && y < 0.89 && x > 0.37 && x < 0.63) c = mix(c, [139, 92, 246], 0.75);
  return [...c, 1];
}

function image(size) {
  const ss = 4;
  const pixels = Buffer.alloc(size * size * 4);
  for (let py = 0; py < size; py++) {
    for (let px = 0; px < size; px++) {
      let acc = [0, 0, 0, 0];
      for (let sy = 0; sy < ss; sy++)
        for (let sx = 0; sx < ss; sx++) {
          const s = shade((px + (sx + 0.5) / ss) / size, (py + (sy + 0.5) / ss) / size);
          acc = [acc[0] + s[0] * s[3], acc[1] + s[1] * s[3], acc[2] + s[2] * s[3], acc[3] + s[3]];
        }
      const a = acc[3] / (ss * ss);
      const k = acc[3] > 0 ? 1 / acc[3] : 0;
      // BMP rows run bottom-up, pixels as BGRA
      const o = ((size - 1 - py) * size + px) * 4;
      pixels[o] = Math.round(acc[2] * k);
      pixels[o + 1] = Math.round(acc[1] * k);
      pixels[o + 2] = Math.round(acc[0] * k);
      pixels[o + 3] = Math.round(a * 255);
    }
  }
  const header = Buffer.alloc(40);
  header.writeUInt32LE(40, 0);
  header.writeInt32LE(size, 4);
  header.writeInt32LE(size * 2, 8); // colour rows plus mask rows
  header.writeUInt16LE(1, 12);
  header.writeUInt16LE(32, 14);
  header.writeUInt32LE(pixels.length, 20);
  const maskRow = Math.ceil(size / 32) * 4;
  const mask = Buffer.alloc(maskRow * size); // all zero: alpha decides
  return Buffer.concat([header, pixels, mask]);
}

const sizes = [16, 32, 48];
const images = sizes.map(image);
const dir = Buffer.alloc(6 + 16 * sizes.length);
dir.writeUInt16LE(0, 0);
dir.writeUInt16LE(1, 2);
dir.writeUInt16LE(sizes.length, 4);
let offset = dir.length;
sizes.forEach((s, i) => {
  const e = 6 + i * 16;
  dir.writeUInt8(s, e);
  dir.writeUInt8(s, e + 1);
  dir.writeUInt8(0, e + 2);
  dir.writeUInt8(0, e + 3);
  dir.writeUInt16LE(1, e + 4);
  dir.writeUInt16LE(32, e + 6);
  dir.writeUInt32LE(images[i].length, e + 8);
  dir.writeUInt32LE(offset, e + 12);
  offset += images[i].length;
});
writeFileSync(out, Buffer.concat([dir, ...images]));

// Draws the product logo (ui/quel-brin.png): 2048 × 2048, 8-bit RGB without alpha, the two
// words stacked on the brand's deep red. The lettering is drawn by Debian's Chromium with a
// condensed bold system face; the PNG is written here, without alpha.
//   node tools/make_logo.mjs ui/quel-brin.png   (needs tests/e2e/node_modules)
import { writeFileSync } from 'node:fs';
import { deflateSync, crc32 } from 'node:zlib';
import { chromium } from '../tests/e2e/node_modules/playwright-core/index.mjs';

const size = 2048;
const out = process.argv[2] || 'ui/quel-brin.png';

const browser = await chromium.launch({ executablePath: process.env.QUELBRIN_CHROMIUM || '/usr/bin/chromium',
  args: ['--headless', '--no-sandbox', '--disable-gpu'] });
const page = await browser.newPage();
const rgbBase64 = await page.evaluate((n) => {
  const canvas = document.createElement('canvas');
  canvas.width = n;
  canvas.height = n;
  const ctx = canvas.getContext('2d');
  ctx.fillStyle = 'rgb(177, 5, 5)';
  ctx.fillRect(0, 0, n, n);
  ctx.textAlign = 'center';
  ctx.textBaseline = 'alphabetic';
  const word = (text, colour, baseline) => {
    ctx.font = "bold 820px 'DejaVu Sans Condensed', 'Liberation Sans Narrow', sans-serif";
    const wide = ctx.measureText(text).width;
    ctx.save();
    ctx.translate(n / 2, baseline);
    ctx.scale(Math.min(1, (n * 0.8) / wide), 1);
    ctx.fillStyle = colour;
    ctx.fillText(text, 0, 0);
    ctx.restore();
  };
  word('QUEL', '#ffffff', n * 0.43);
  ctx.fillStyle = '#000000';
  ctx.fillRect(n * 0.1, n * 0.492, n * 0.8, n * 0.016);
  word('BRIN', '#000000', n * 0.9);
  const rgba = ctx.getImageData(0, 0, n, n).data;
  const rgb = new Uint8Array(n * n * 3);
  for (let i = 0, j = 0; i < rgba.length; i += 4, j += 3) {
    rgb[j] = rgba[i]; rgb[j + 1] = rgba[i + 1]; rgb[j + 2] = rgba[i + 2];
  }
  let bin = '';
  for (let i = 0; i < rgb.length; i += 0x8000) bin += String.fromCharCode.apply(null, rgb.subarray(i, i + 0x8000));
  return btoa(bin);
}, size);
await browser.close();

const rgb = Buffer.from(rgbBase64, 'base64');
const stride = size * 3;
const raw = Buffer.alloc((stride + 1) * size);
for (let y = 0; y < size; y++) {
  raw[y * (stride + 1)] = 2; // "up": flat fields become zero rows
  for (let x = 0; x < stride; x++) {
    const above = y > 0 ? rgb[(y - 1) * stride + x] : 0;
    raw[y * (stride + 1) + 1 + x] = (rgb[y * stride + x] - above) & 0xff;
  }
}
const chunk = (type, data) => {
  const len = Buffer.alloc(4);
  len.writeUInt32BE(data.length);
  const body = Buffer.concat([Buffer.from(type, 'latin1'), data]);
  const crc = Buffer.alloc(4);
  crc.writeUInt32BE(crc32(body) >>> 0);
  return Buffer.concat([len, body, crc]);
};
const ihdr = Buffer.alloc(13);
ihdr.writeUInt32BE(size, 0);
ihdr.writeUInt32BE(size, 4);
ihdr[8] = 8; // bit depth
ihdr[9] = 2; // RGB
writeFileSync(out, Buffer.concat([
  Buffer.from([0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a]),
  chunk('IHDR', ihdr),
  chunk('IDAT', deflateSync(raw, { level: 9 })),
  chunk('IEND', Buffer.alloc(0)),
]));
console.log('wrote', out);

'use strict';
// The time stamp the workload pages draw at the top left of the screen, which the viewer reads
// back from every decoded frame (see readStamp in viewer.js): blocks of kStampBlock pixels,
// white, black, then 24 bits of (ms since the epoch) mod 2^24, most significant first.
const kStampBlock = 40;

// Draws the stamp of now with the 2D context `g`; `band` first paints the rest of the top row
// grey, for a page whose picture would otherwise show between the blocks.
function drawStamp(g, band = false) {
  const t = Date.now() % (1 << 24);
  if (band) {
    g.fillStyle = '#808080';
    g.fillRect(0, 0, g.canvas.width, kStampBlock);
  }
  for (let i = 0; i < 26; i++) {
    const on = i === 0 ? true : i === 1 ? false : ((t >> (23 - (i - 2))) & 1) === 1;
    g.fillStyle = on ? '#fff' : '#000';
    g.fillRect(i * kStampBlock, 0, kStampBlock, kStampBlock);
  }
}

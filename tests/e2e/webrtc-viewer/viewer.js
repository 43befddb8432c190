// The viewer side of a session: asks the test relay for a connection, answers the agent's
// offer, trickles ICE both ways, decodes the video and keeps what the data channels carry.
// The test drives it through window.viewer and reads window.viewer.state.
'use strict';

(() => {
  const params = new URLSearchParams(location.search);
  const viewerId = params.get('id') || 'viewer-1';
  const state = {
    viewerId,
    relayMessages: [],
    offer: null,
    stream: null,
    remoteCandidates: [],
    localCandidates: [],
    channels: {},
    received: {},
    errors: [],
    connection: 'new',
    ice: 'new',
    frames: 0,  // frame callbacks: at most one per rendering step of the page
    presented: 0,  // frames the compositor presented, as the callbacks count them
    width: 0,
    height: 0,
    stamps: [],  // {sent, shown} of decoded frames, when timestamps are read
    hangup: false,
    track: null,  // {id, kind, streams} of the track the agent sends
  };
  let ws = null;
  let pc = null;
  let remoteSet = false;
  const queued = [];
  let readStamps = false;

  const note = (what) => state.errors.push(String(what));
  const send = (msg) => ws.send(JSON.stringify(msg));

  function openRelay() {
    return new Promise((resolve, reject) => {
      ws = new WebSocket(`ws://${location.host}/viewer?id=${encodeURIComponent(viewerId)}`);
      ws.onopen = resolve;
      ws.onerror = () => reject(new Error('relay socket failed'));
      ws.onmessage = (ev) => onRelay(JSON.parse(ev.data)).catch(note);
    });
  }

  async function onRelay(msg) {
    state.relayMessages.push(msg);
    if (msg.type === 'hangup') { state.hangup = true; return; }
    if (msg.type !== 'signal' || msg.data === null || typeof msg.data !== 'object') { return; }
    const data = msg.data;
    if (data.sdp) {
      state.offer = data.sdp;
      state.stream = data.stream ?? null;
      await pc.setRemoteDescription(data.sdp);
      remoteSet = true;
      for (const c of queued.splice(0)) await addRemote(c);
      const answer = await pc.createAnswer();
      await pc.setLocalDescription(answer);
      send({ type: 'signal', data: { sdp: { type: 'answer', sdp: pc.localDescription.sdp } } });
    } else if ('ice' in data) {
      state.remoteCandidates.push(data.ice);
      if (remoteSet) await addRemote(data.ice); else queued.push(data.ice);
    }
   
  }

  async function addRemote(c) {
    if (!c || !c.candidate) return;  // the end-of-candidates marker
    try { await pc.addIceCandidate(c); } catch (e) { note('addIceCandidate: ' + e.message); }
  }

  function watchChannel(ch) {
    ch.binaryType = 'arraybuffer';
    const info = { label: ch.label, ordered: ch.ordered, maxRetransmits: ch.maxRetransmits,
      maxPacketLifeTime: ch.maxPacketLifeTime, protocol: ch.protocol, negotiated: ch.negotiated, state: ch.readyState };
    state.channels[ch.label] = info;
    state.received[ch.label] = [];
    ch.onopen = () => { info.state = 'open'; };
    ch.onclose = () => { info.state = 'closed'; };
    ch.onmessage = (ev) => {
      const d = ev.data;
      if (typeof d !== 'string' && ch.label === 'files' && sinkChunk(d)) return;
      state.received[ch.label].push(typeof d === 'string' ? { text: d } : { bytes: d.byteLength, sum: checksum(new Uint8Array(d)) });
     
    };
    channels[ch.label] = ch;
  }
  const channels = {};

  // SHA-256, fed piece by piece, for files too large to keep.
  const kK = new Uint32Array([
    0x428a2f98, 0x71374491, 0xb5c0fbcf, 0xe9b5dba5, 0x3956c25b, 0x59f111f1, 0x923f82a4, 0xab1c5ed5,
    0xd807aa98, 0x12835b01, 0x243185be, 0x550c7dc3, 0x72be5d74, 0x80deb1fe, 0x9bdc06a7, 0xc19bf174,
    0xe49b69c1, 0xefbe4786, 0x0fc19dc6, 0x240ca1cc, 0x2de92c6f, 0x4a7484aa, 0x5cb0a9dc, 0x76f988da,
    0x983e5152, 0xa831c66d, 0xb00327c8, 0xbf597fc7, 0xc6e00bf3, 0xd5a79147, 0x06ca6351, 0x14292967,
    0x27b70a85, 0x2e1b2138, 0x4d2c6dfc, 0x53380d13, 0x650a7354, 0x766a0abb, 0x81c2c92e, 0x92722c85,
    0xa2bfe8a1, 0xa81a664b, 0xc24b8b70, 0xc76c51a3, 0xd192e819, 0xd6990624, 0xf40e3585, 0x106aa070,
    0x19a4c116, 0x1e376c08, 0x2748774c, 0x34b0bcb5, 0x391c0cb3, 0x4ed8aa4a, 0x5b9cca4f, 0x682e6ff3,
    0x748f82ee, 0x78a5636f, 0x84c87814, 0x8cc70208, 0x90befffa, 0xa4506ceb, 0xbef9a3f7, 0xc67178f2]);
  function sha256() {
    const h = new Uint32Array([0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a, 0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19]);
    const w = new Uint32Array(64);
    const block = new Uint8Array(64);
    let filled = 0;
    let length = 0;
    const compress = (b, o) => {
      for (let i = 0; i < 16; i++) w[i] = (b[o + 4 * i] << 24) | (b[o + 4 * i + 1] << 16) | (b[o + 4 * i + 2] << 8) | b[o + 4 * i + 3];
      for (let i = 16; i < 64; i++) {
        const a = w[i - 15];
        const c = w[i - 2];
        const s0 = ((a >>> 7) | (a << 25)) ^ ((a >>> 18) | (a << 14)) ^ (a >>> 3);
        const s1 = ((c >>> 17) | (c << 15)) ^ ((c >>> 19) | (c << 13)) ^ (c >>> 10);
        w[i] = (w[i - 16] + s0 + w[i - 7] + s1) | 0;
      }
      let [a, b2, c, d, e, f, g, hh] = h;
      for (let i = 0; i < 64; i++) {
        const S1 = ((e >>> 6) | (e << 26)) ^ ((e >>> 11) | (e << 21)) ^ ((e >>> 25) | (e << 7));
        const t1 = (hh + S1 + ((e & f) ^ (~e & g)) + kK[i] + w[i]) | 0;
        const S0 = ((a >>> 2) | (a << 30)) ^ ((a >>> 13) | (a << 19)) ^ ((a >>> 22) | (a << 10));
        const t2 = (S0 + ((a & b2) ^ (a & c) ^ (b2 & c))) | 0;
        hh = g; g = f; f = e; e = (d + t1) | 0; d = c; c = b2; b2 = a; a = (t1 + t2) | 0;
      }
      h[0] += a; h[1] += b2; h[2] += c; h[3] += d; h[4] += e; h[5] += f; h[6] += g; h[7] += hh;
    };
    return {
      update(bytes) {
        let i = 0;
        length += bytes.length;
        if (filled > 0) {
          while (filled < 64 && i < bytes.length) block[filled++] = bytes[i++];
          if (filled < 64) return;
          compress(block, 0);
          filled = 0;
        }
        for (; i + 64 <= bytes.length; i += 64) compress(bytes, i);
        while (i < bytes.length) block[filled++] = bytes[i++];
      },
      hex() {
        const bits = length * 8;
        const tail = new Uint8Array(((filled + 9 + 63) >> 6) << 6);
        tail.set(block.subarray(0, filled));
        tail[filled] = 0x80;
        const view = new DataView(tail.buffer);
        view.setUint32(tail.length - 8, Math.floor(bits / 2 ** 32));
        view.setUint32(tail.length - 4, bits >>> 0);
        for (let o = 0; o < tail.length; o += 64) compress(tail, o);
        return [...h].map((x) => x.toString(16).padStart(8, '0')).join('');
      },
    };
  }

  // Files the agent sends that are hashed as they come instead of kept: id hex -> sink.
  const sinks = {};
  function sinkChunk(buffer) {
    if (buffer.byteLength < 20) return false;
    const bytes = new Uint8Array(buffer);
    let id = '';
    for (let i = 0; i < 16; i++) id += bytes[i].toString(16).padStart(2, '0');
    const sink = sinks[id];
    if (!sink) return false;
    const index = new DataView(buffer).getUint32(16);
    if (index !== sink.chunks) sink.outOfOrder.push([sink.chunks, index]);
    sink.chunks += 1;
    sink.hash.update(bytes.subarray(20));
    sink.bytes += bytes.length - 20;
    // A slow reader: the main thread is held until the bytes so far fit the rate.
    if (sink.bytesPerMs > 0) {
      const due = sink.started + sink.bytes / sink.bytesPerMs;
      while (performance.now() < due) { /* reading slowly */ }
    }
    return true;
  }

  // The bytes of chunk `index` of a generated file: xorshift32 words seeded by the index.
  function generatedChunk(index, size) {
    const words = new Uint32Array(Math.ceil(size / 4));
    let x = (index * 0x9e3779b1 + 0x7f4a7c15) | 0 || 1;
    for (let i = 0; i < words.length; i++) {
      x ^= x << 13; x ^= x >>> 17; x ^= x << 5;
      words[i] = x;
    }
    return new Uint8Array(words.buffer, 0, size);
  }

  function checksum(bytes) {
    let h = 0x811c9dc5;
    for (let i = 0; i < bytes.length; i++) { h ^= bytes[i]; h = Math.imul(h, 0x01000193) >>> 0; }
    return h;
  }

  // Timestamp blocks drawn by the bench's pattern page: a row of 26 blocks of kBlock pixels at
  // the top left: white, black, then 24 bits of (ms since the epoch) mod 2^24, most significant first.
  const kBlock = 40;
  let canvas = null;
  let ctx = null;
  function readStamp(video) {
    if (!canvas) {
      canvas = document.createElement('canvas');
      canvas.width = 26 * kBlock;
      canvas.height = kBlock;
      ctx = canvas.getContext('2d', { willReadFrequently: true });
    }
    ctx.drawImage(video, 0, 0, canvas.width, kBlock, 0, 0, canvas.width, kBlock);
    const px = ctx.getImageData(0, 0, canvas.width, kBlock).data;
    const lum = (i) => {
      const x = i * kBlock + kBlock / 2;
      const y = kBlock / 2;
      const o = (y * canvas.width + x) * 4;
      return (px[o] + px[o + 1] + px[o + 2]) / 3;
    };
    if (lum(0) < 160 || lum(1) > 96) return null;  // no stamp in view
    let v = 0;
    for (let i = 0; i < 24; i++) v = v * 2 + (lum(2 + i) > 128 ? 1 : 0);
    return v;
  }

  function countFrames(video) {
    const onFrame = (now, meta) => {
      state.frames += 1;
      state.presented = meta.presentedFrames;
      state.width = meta.width;
      state.height = meta.height;
      if (readStamps) {
        const shown = Date.now() % (1 << 24);
        const sent = readStamp(video);
        // The browser's own instants of the frame on its own clock, mod 2^24 like the stamps:
        // the arrival of its last packet and its hand-over to the compositor. They are compared
        // only with each other: the page's clock origin can lie tens of milliseconds off the
        // wall clock that `sent` and `shown` read.
        const at = (t) => (t === undefined ? null : Math.round(t) % (1 << 24));
        if (sent !== null) state.stamps.push({ sent, shown, received: at(meta.receiveTime), presented: at(meta.presentationTime) });
      }
      video.requestVideoFrameCallback(onFrame);
    };
    video.requestVideoFrameCallback(onFrame);
  }

  window.viewer = {
    state,
    // config: RTCPeerConnection configuration (iceServers, iceTransportPolicy); mode 'ask'
    // asks for the local user's consent instead of giving a password.
    async connect({ password, mode, operatorName, config = {}, stamps = false }) {
      readStamps = stamps;
      // Headless Chromium gathers host candidates only after one media permission.
      const media = await navigator.mediaDevices.getUserMedia({ audio: false, video: true });
      for (const t of media.getTracks()) t.stop();
      pc = new RTCPeerConnection(config);
      pc.onicecandidate = (ev) => {
        if (!ev.candidate) return;
        state.localCandidates.push(ev.candidate.candidate);
        send({ type: 'signal', data: { ice: ev.candidate.toJSON() } });
      };
      pc.onconnectionstatechange = () => { state.connection = pc.connectionState; };
      pc.oniceconnectionstatechange = () => { state.ice = pc.iceConnectionState; };
      pc.ondatachannel = (ev) => watchChannel(ev.channel);
      const video = document.getElementById('video');
      pc.ontrack = (ev) => {
        state.track = { id: ev.track.id, kind: ev.track.kind, streams: ev.streams.map((m) => m.id) };
        video.srcObject = ev.streams[0] || new MediaStream([ev.track]);
        countFrames(video);
      };
      await openRelay();
      send({ type: 'connect', password, mode, operatorName });
    },
    sendText(label, text) { channels[label].send(text); },
    // A binary message of `size` bytes with a known pattern; gives its checksum.
    sendBinary(label, size) {
      const bytes = new Uint8Array(size);
      for (let i = 0; i < size; i++) bytes[i] = (i * 31 + 7) & 0xff;
      channels[label].send(bytes.buffer);
      return checksum(bytes);
    },
    // A file chunk: the 16 id bytes of `idHex`, `index` as 4 big-endian bytes, then `size`
    // payload bytes of the same pattern as sendBinary.
    sendFileChunk(label, idHex, index, size) {
      const bytes = new Uint8Array(20 + size);
      for (let i = 0; i < 16; i++) bytes[i] = parseInt(idHex.slice(2 * i, 2 * i + 2), 16);
      new DataView(bytes.buffer).setUint32(16, index);
      for (let i = 0; i < size; i++) bytes[20 + i] = (i * 31 + 7) & 0xff;
      channels[label].send(bytes.buffer);
    },
    bufferedAmount(label) { return channels[label].bufferedAmount; },
    // Takes the agent's file `idHex` into a hash instead of the received list, reading at
    // most `readMBps` MB/s (0: as fast as it comes).
    sinkFile(idHex, readMBps = 0) {
      sinks[idHex] = { chunks: 0, bytes: 0, outOfOrder: [], hash: sha256(), started: performance.now(),
        bytesPerMs: readMBps * 1000 };
    },
    sinkState(idHex) {
      const s = sinks[idHex];
      return s ? { chunks: s.chunks, bytes: s.bytes, outOfOrder: s.outOfOrder.slice(0, 10) } : null;
    },
    sinkDigest(idHex) { return sinks[idHex].hash.hex(); },
    // Sends a generated file of `size` bytes to the agent as the viewer's side of the
    // "files" protocol: the offer, the answer, chunks below a send-buffer mark, the end.
    // `stopAfter`: stop sending after that many bytes and resolve (the viewer then vanishes).
    // Resolves {answer, sent, sha256, progress: [received...]}.
    async sendGeneratedFile({ idHex, name, size, stopAfter = Infinity }) {
      const ch = channels.files;
      const texts = [];
      let wake = null;
      const onText = (ev) => {
        if (typeof ev.data !== 'string') return;
        const m = JSON.parse(ev.data);
        if (m.id !== idHex) return;
        texts.push(m);
        if (wake) wake();
      };
      ch.addEventListener('message', onText);
      const until = async (pred, ms) => {
        const deadline = performance.now() + ms;
        for (;;) {
          const hit = texts.find(pred);
          if (hit) return hit;
          if (performance.now() > deadline) return null;
          await new Promise((r) => { wake = r; setTimeout(r, 100); });
        }
      };
      try {
        ch.send(JSON.stringify({ t: 'file_offer', id: idHex, name, size }));
        const answer = await until((m) => m.t === 'file_accept' || m.t === 'file_reject', 20000);
        if (!answer || answer.t !== 'file_accept') return { answer, sent: 0, progress: [] };
        const hash = sha256();
        const kChunk = 131072;
        ch.bufferedAmountLowThreshold = 1 << 20;
        const header = new Uint8Array(20);
        for (let i = 0; i < 16; i++) header[i] = parseInt(idHex.slice(2 * i, 2 * i + 2), 16);
        let sent = 0;
        for (let index = 0; sent < size && sent < stopAfter; index++) {
          const n = Math.min(kChunk, size - sent);
          const payload = generatedChunk(index, n);
          hash.update(payload);
          const frame = new Uint8Array(20 + n);
          frame.set(header);
          new DataView(frame.buffer).setUint32(16, index);
          frame.set(payload, 20);
          if (ch.bufferedAmount > 4 << 20) {
            await new Promise((r) => ch.addEventListener('bufferedamountlow', r, { once: true }));
          }
          ch.send(frame.buffer);
          sent += n;
        }
        if (sent < size) return { answer, sent, progress: texts.filter((m) => m.t === 'file_progress').map((m) => m.received) };
        await until((m) => m.t === 'file_progress' && m.received === size, 120000);
        ch.send(JSON.stringify({ t: 'file_done', id: idHex }));
        return { answer, sent, sha256: hash.hex(), progress: texts.filter((m) => m.t === 'file_progress').map((m) => m.received),
          aborts: texts.filter((m) => m.t === 'file_abort') };
      } finally {
        ch.removeEventListener('message', onText);
      }
    },
    // Opens `count` channels of the viewer's own, labelled "extra-N", and resolves once each
    // has closed or `ms` have passed: {opened, closed}, and the ms from the start to the first
    // and the last close.
    async openChannels(count, ms = 30000) {
      let opened = 0;
      let closed = 0;
      let firstCloseMs = null;
      let lastCloseMs = null;
      const start = performance.now();
      await Promise.all(Array.from({ length: count }, (_, i) => new Promise((resolve) => {
        const ch = pc.createDataChannel(`extra-${i}`);
        ch.onopen = () => { opened++; };
        ch.onclose = () => {
          closed++;
          lastCloseMs = Math.round(performance.now() - start);
          firstCloseMs ??= lastCloseMs;
          resolve();
        };
        setTimeout(resolve, ms);
      })));
      return { opened, closed, firstCloseMs, lastCloseMs };
    },
    maxMessageSize() { return pc && pc.sctp ? pc.sctp.maxMessageSize : 0; },
    hangup() { send({ type: 'hangup' }); },
    async close() { if (pc) pc.close(); state.connection = 'closed'; },
    // The candidate types of the pair in use: {local, remote, remoteAddress}.
    async selectedPair() {
      const stats = await pc.getStats();
      let pair = null;
      stats.forEach((s) => {
        if (s.type === 'transport' && s.selectedCandidatePairId) pair = stats.get(s.selectedCandidatePairId);
      });
      if (!pair) return null;
      const local = stats.get(pair.localCandidateId);
      const remote = stats.get(pair.remoteCandidateId);
      return { local: local.candidateType, remote: remote.candidateType, remoteAddress: remote.address, state: pair.state };
    },
    async videoStats() {
      const stats = await pc.getStats();
      let out = null;
      stats.forEach((s) => {
        if (s.type === 'inbound-rtp' && s.kind === 'video') {
          const codec = s.codecId ? stats.get(s.codecId) : null;
          out = { framesDecoded: s.framesDecoded, keyFramesDecoded: s.keyFramesDecoded, pliCount: s.pliCount,
            frameWidth: s.frameWidth, frameHeight: s.frameHeight, codec: codec ? codec.mimeType : null,
            jitterBufferDelay: s.jitterBufferDelay, jitterBufferEmittedCount: s.jitterBufferEmittedCount,
            totalDecodeTime: s.totalDecodeTime, framesDropped: s.framesDropped, bytesReceived: s.bytesReceived,
            framesReceived: s.framesReceived, freezeCount: s.freezeCount, totalFreezesDuration: s.totalFreezesDuration,
            jitterBufferTargetDelay: s.jitterBufferTargetDelay, jitterBufferMinimumDelay: s.jitterBufferMinimumDelay,
            totalProcessingDelay: s.totalProcessingDelay, totalInterFrameDelay: s.totalInterFrameDelay,
            totalSquaredInterFrameDelay: s.totalSquaredInterFrameDelay, jitter: s.jitter };
        }
      });
      return out;
    },
  };
})();

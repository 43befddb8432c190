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
    frames: 0,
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
      state.received[ch.label].push(typeof d === 'string' ? { text: d } : { bytes: d.byteLength, sum: checksum(new Uint8Array(d)) });
     
    };
    channels[ch.label] = ch;
  }
  const channels = {};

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
      state.width = meta.width;
      state.height = meta.height;
      if (readStamps) {
        const shown = Date.now() % (1 << 24);
        const sent = readStamp(video);
        if (sent !== null) state.stamps.push({ sent, shown });
      }
      video.requestVideoFrameCallback(onFrame);
    };
    video.requestVideoFrameCallback(onFrame);
  }

  window.viewer = {
    state,
    // config: RTCPeerConnection configuration (iceServers, iceTransportPolicy).
    async connect({ password, config = {}, stamps = false }) {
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
      send({ type: 'connect', password });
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

// A private Xorg on the dummy video driver, with several monitors on its one screen (Xvfb
// refuses monitors set from a client). It runs as the test's own user with a config, a log
// and a config folder of its own in a temporary folder, no input devices, and a display
// number it picks itself (-displayfd). The screen is the bounding box of the monitors, which
// are then set with `xrandr --setmonitor`, the first taking the place of the dummy output's
// own. Where no server comes up it throws, saying why (scripts/deps.sh installs the packages).
import { execFile, spawn } from 'node:child_process';
import { accessSync, constants, mkdirSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { track, stopChild } from './agent_proc.mjs';

const kPackages = 'scripts/deps.sh installs xserver-xorg-core and xserver-xorg-video-dummy';

// A mode at 30 Hz with short blanking keeps the pixel clock of a wide screen under the dummy
// driver's limit.
function modeline(width, height) {
  const htotal = width + 160;
  const vtotal = height + 31;
  const mhz = (htotal * vtotal * 30 / 1e6).toFixed(2);
  return [mhz, width, width + 48, width + 80, htotal, height, height + 3, height + 8, vtotal, '+HSync', '-VSync'].map(String);
}

function config(width, height) {
  const mode = `${width}x${height}`;
  return [
    'Section "Device"', '  Identifier "dummy"', '  Driver "dummy"',
    `  VideoRam ${Math.ceil(width * height * 4 / 1024) + 4096}`, 'EndSection',
    'Section "Monitor"', '  Identifier "monitor"', '  HorizSync 5.0 - 1000.0', '  VertRefresh 5.0 - 200.0',
    `  Modeline "${mode}" ${modeline(width, height).join(' ')}`,
    'EndSection',
    'Section "Screen"', '  Identifier "screen"', '  Device "dummy"', '  Monitor "monitor"', '  DefaultDepth 24',
    '  SubSection "Display"', '    Depth 24', `    Modes "${mode}"`, `    Virtual ${width} ${height}`, '  EndSubSection',
    'EndSection', '',
  ].join('\n');
}

// In the config folder, which must not be empty: no input device of the machine's, and no
// switch of virtual terminals.
const kFlags = ['Section "ServerFlags"', '  Option "AutoAddDevices" "false"', '  Option "AutoEnableDevices" "false"',
  '  Option "AutoAddGPU" "false"', '  Option "DontVTSwitch" "true"', 'EndSection', ''].join('\n');

const run = (cmd, args) => new Promise((resolve, reject) => {
  execFile(cmd, args, { timeout: 20000 }, (err, stdout, stderr) => {
    if (err) reject(new Error(`${cmd} ${args.join(' ')}: ${err.message} ${stderr}`)); else resolve(stdout);
  });
});

// monitors: [{x, y, width, height}], at non-negative coordinates. Resolves with
// {display, pid, monitors, width, height, stop()} once the monitors are set.
export async function startXorg({ monitors = [{ x: 0, y: 0, width: 1920, height: 1080 },
  { x: 1920, y: 0, width: 1920, height: 1080 }] } = {}) {
  const width = Math.max(...monitors.map((m) => m.x + m.width));
  const height = Math.max(...monitors.map((m) => m.y + m.height));
  const dir = mkdtempSync(join(tmpdir(), 'quelbrin-xorg-'));
  mkdirSync(join(dir, 'conf.d'));
  writeFileSync(join(dir, 'xorg.conf'), config(width, height));
  writeFileSync(join(dir, 'conf.d', 'flags.conf'), kFlags);
  const logFile = join(dir, 'Xorg.log');
  const logErrors = () => {
    let text = '';
    try { text = readFileSync(logFile, 'utf8'); } catch { return ''; }
    const errors = text.split('\n').filter((l) => l.startsWith('[') && l.includes('(EE)')).slice(-12);
    return errors.length ? `; the server's log said:\n  ${errors.join('\n  ')}` : '';
  };
  // The server itself, not the wrapper that may stand in front of it and refuse a user who
  // is not on the console.
  let exe = '/usr/lib/xorg/Xorg';
  try { accessSync(exe, constants.X_OK); } catch { exe = 'Xorg'; }
  const child = track(spawn(exe, ['-displayfd', '3', '-config', join(dir, 'xorg.conf'), '-configdir', join(dir, 'conf.d'),
    '-logfile', logFile, '-nolisten', 'tcp', '-noreset', '-novtswitch'], { stdio: ['ignore', 'ignore', 'ignore', 'pipe'] }));
  const exited = new Promise((resolve) => child.once('exit', resolve));
  const stop = async () => {
    await stopChild(child, 10000);
    rmSync(dir, { recursive: true, force: true });
  };
  try {
    const number = await new Promise((resolve, reject) => {
      let text = '';
      const timer = setTimeout(() => reject(new Error('Xorg gave no display number within 30 s')), 30000);
      child.on('error', (err) => { clearTimeout(timer); reject(new Error(`Xorg could not be started (${err.message}); ${kPackages}`)); });
      child.stdio[3].on('data', (d) => {
        text += d;
        if (text.includes('\n')) { clearTimeout(timer); resolve(text.trim()); }
      });
      exited.then((code) => { clearTimeout(timer); reject(new Error(`Xorg ended (${code}) before it named a display (${kPackages})`)); });
    });
    const display = ':' + number;
    // The driver may start on a smaller mode of its own, and the pointer cannot leave the
    // output's mode: the output is given one of the full size, which sizes the screen too.
    const full = `quelbrin-${width}x${height}`;
    await run('xrandr', ['-display', display, '--newmode', full, ...modeline(width, height)]);
    await run('xrandr', ['-display', display, '--addmode', 'DUMMY0', full]);
    await run('xrandr', ['-display', display, '--output', 'DUMMY0', '--mode', full]);
    for (const [i, m] of monitors.entries()) {
      // Millimetres at 96 dpi.
      const geometry = `${m.width}/${Math.floor(m.width * 254 / 960)}x${m.height}/${Math.floor(m.height * 254 / 960)}+${m.x}+${m.y}`;
      await run('xrandr', ['-display', display, '--setmonitor', `TEST-${i + 1}`, geometry, i === 0 ? 'DUMMY0' : 'none']);
    }
    return { display, pid: child.pid, monitors, width, height, stop };
  } catch (e) {
    const why = e.message + logErrors();
    await stop();
    throw new Error(why);
  }
}

// A private Xvfb: the server picks a free display number itself (-displayfd), so tests
// running side by side never share one.
import { spawn } from 'node:child_process';

export async function startXvfb(geometry = '1024x768x24') {
  const child = spawn('Xvfb', ['-displayfd', '3', '-screen', '0', geometry, '-nolisten', 'tcp', '-noreset'], {
    stdio: ['ignore', 'ignore', 'ignore', 'pipe'],
  });
  const exited = new Promise((resolve) => child.on('exit', resolve));
  const number = await new Promise((resolve, reject) => {
    let text = '';
    const timer = setTimeout(() => reject(new Error('Xvfb gave no display number within 10 s')), 10000);
    child.on('error', (err) => { clearTimeout(timer); reject(err); });
    child.stdio[3].on('data', (d) => {
      text += d;
      if (text.includes('\n')) { clearTimeout(timer); resolve(text.trim()); }
    });
    child.stdio[3].on('end', () => { clearTimeout(timer); reject(new Error('Xvfb ended before it named a display')); });
  }).catch(async (err) => {
    child.kill('SIGKILL');
    await exited;
    throw err;
  });
  return {
    display: ':' + number,
    async stop() {
      if (child.exitCode === null && child.signalCode === null) child.kill('SIGTERM');
      await exited;
    },
  };
}

// The local user's side of a running agent in the end-to-end tests: its window's page
// bridge, and its desktop driven with xdotool as a user would.
import { execFile } from 'node:child_process';
import { join } from 'node:path';
import { openSocket } from './page_socket.mjs';
import { readUrlFile } from './url_file.mjs';

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

// The agent's own page bridge, as its window uses it.
export async function openAgentBridge(agent) {
  const ui = openSocket(readUrlFile(join(agent.home, 'rt', 'quelbrin-ui.url')));
  await ui.opened;
  return ui;
}

export const xdotool = (display, args) => new Promise((resolve, reject) => {
  execFile('xdotool', args, { env: { ...process.env, DISPLAY: display }, timeout: 20000 }, (err, stdout) => {
    if (err) reject(new Error(`xdotool ${args.join(' ')}: ${err.message}`)); else resolve(stdout.trim());
  });
});

const kFileDialogTitle = 'uzak oturuma dosya gönder';
// xdotool's search fails when it finds no window.
const fileDialogOpen = (display) => xdotool(display, ['search', '--onlyvisible', '--name', kFileDialogTitle])
  .then((found) => found !== '', () => false);

// Types `path` into the agent's open-file dialog as a user would. ASCII only: xdotool types
// a character that no key makes by mapping it to a spare key for the moment of the press,
// and the dialog may read that key after the mapping has gone again.
// Resolves once the dialog has closed. On a loaded machine GTK may take the first Return for
// the location entry's completion and keep the dialog open with the whole path typed: the
// Return is pressed again then, as a user would.
export async function pickInFileDialog(display, path) {
  if (!/^[\x20-\x7e]+$/.test(path)) throw new Error(`pickInFileDialog types ASCII paths only: ${path}`);
  const found = await xdotool(display, ['search', '--sync', '--onlyvisible', '--name', kFileDialogTitle]);
  const win = found.split('\n')[0];
  await xdotool(display, ['windowfocus', '--sync', win]);
  await xdotool(display, ['key', 'ctrl+l']);
  await sleep(300);
  await xdotool(display, ['type', '--delay', '5', path]);
  await sleep(200);
  await xdotool(display, ['key', 'Return']);
  for (let presses = 1; ; presses++) {
    const deadline = Date.now() + 2000;
    while (Date.now() < deadline) {
      if (!await fileDialogOpen(display)) return;
      await sleep(200);
    }
    if (presses === 5) throw new Error(`the file dialog stayed open after ${presses} presses of Return on ${path}`);
    // Only into the dialog: a Return that reached the agent's window would press its buttons.
    try {
      await xdotool(display, ['windowfocus', '--sync', win]);
    } catch {
      return;
    }
    await xdotool(display, ['key', 'Return']);
  }
}

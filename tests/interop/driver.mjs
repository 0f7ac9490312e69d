// Starts and talks to p2pctl processes from the node tests.
import { spawn, execFile } from 'node:child_process'
import { createInterface } from 'node:readline'

export const P2PCTL = process.env.P2PCTL ?? new URL('../../build/bin/p2pctl', import.meta.url).pathname

// Starts `p2pctl listen`; resolves with { proc, peerId, addrs, events, waitFor }.
export function startListener (args = []) {
  const proc = spawn(P2PCTL, ['listen', ...args], { stdio: ['ignore', 'pipe', 'inherit'] })
  const events = []
  const waiters = []
  createInterface({ input: proc.stdout }).on('line', (line) => {
    const ev = JSON.parse(line)
    events.push(ev)
    for (const w of [...waiters]) {
      if (w.pred(ev)) {
        waiters.splice(waiters.indexOf(w), 1)
        w.resolve(ev)
      }
    }
  })
  const waitFor = (pred, timeoutMs = 10000) => {
    const found = events.find(pred)
    if (found != null) return Promise.resolve(found)
    return new Promise((resolve, reject) => {
      const w = { pred, resolve }
      waiters.push(w)
      setTimeout(() => reject(new Error('timed out waiting for a p2pctl event')), timeoutMs).unref()
    })
  }
  return waitFor((e) => e.event === 'listening').then((ev) => ({
    proc,
    peerId: ev.peerId,
    addrs: ev.addrs,
    loopback: ev.addrs.find((a) => a.startsWith('/ip4/127.0.0.1/')) + '/p2p/' + ev.peerId,
    events,
    waitFor,
    stop: () => new Promise((resolve) => { proc.once('exit', resolve); proc.kill('SIGTERM') })
  }))
}

// Runs a p2pctl command to completion; resolves with { code, events }.
export function run (args, timeoutMs = 120000) {
  return new Promise((resolve) => {
    execFile(P2PCTL, args, { timeout: timeoutMs, maxBuffer: 16 << 20 }, (err, stdout, stderr) => {
      const events = stdout.split('\n').filter((l) => l.trim() !== '').map((l) => JSON.parse(l))
      resolve({ code: err == null ? 0 : (err.code ?? 1), events, stderr })
    })
  })
}

// Discovery interop with js-libp2p: kad-dht provider records in both
// directions through a native DHT host, and mDNS in both directions.
// Run by ctest with P2PCTL set to the built p2pctl.
import './polyfill.mjs'
import { test } from 'node:test'
import assert from 'node:assert/strict'
import { spawn } from 'node:child_process'
import { createInterface } from 'node:readline'
import { createLibp2p } from 'libp2p'
import { tcp } from '@libp2p/tcp'
import { noise } from '@chainsafe/libp2p-noise'
import { yamux } from '@chainsafe/libp2p-yamux'
import { identify } from '@libp2p/identify'
import { ping } from '@libp2p/ping'
import { kadDHT, passthroughMapper } from '@libp2p/kad-dht'
import { mdns } from '@libp2p/mdns'
import { multiaddr } from '@multiformats/multiaddr'
import { CID } from 'multiformats/cid'
import { sha256 } from 'multiformats/hashes/sha2'
import * as raw from 'multiformats/codecs/raw'

const P2PCTL = process.env.P2PCTL
const DHT_PROTOCOL = '/lodestash/kad/1.0.0'

// Starts p2pctl; collects its JSON lines and its standard error.
function p2pctl (args) {
  const proc = spawn(P2PCTL, args, { stdio: ['ignore', 'pipe', 'pipe'] })
  const events = []
  let stderr = ''
  let wake = () => {}
  createInterface({ input: proc.stdout }).on('line', (l) => {
    try { events.push(JSON.parse(l)) } catch {}
    wake()
  })
  proc.stderr.on('data', (d) => { stderr += d; wake() })
  const exited = new Promise((resolve) => proc.on('exit', resolve))
  async function waitFor (pred, ms = 30000) {
    const end = Date.now() + ms
    for (;;) {
      const hit = pred(events, stderr)
      if (hit) return hit
      if (Date.now() > end) throw new Error(`timed out; events ${JSON.stringify(events)} stderr ${stderr}`)
      await new Promise((resolve) => { wake = resolve; setTimeout(resolve, 100) })
    }
  }
  return { proc, events, waitFor, exited, stop: () => proc.kill('SIGTERM'), stderr: () => stderr }
}

async function jsNode (extra = {}) {
  return createLibp2p({
    addresses: { listen: ['/ip4/127.0.0.1/tcp/0'] },
    transports: [tcp()],
    connectionEncrypters: [noise()],
    streamMuxers: [yamux()],
    ...extra,
    services: { identify: identify(), ping: ping(), ...(extra.services ?? {}) }
  })
}

async function until (cond, ms = 20000) {
  const end = Date.now() + ms
  while (!(await cond())) {
    if (Date.now() > end) throw new Error('timed out')
    await new Promise((resolve) => setTimeout(resolve, 100))
  }
}

test('js kad-dht and native DHT find each other\'s provider records through a native hub', async () => {
  const hub = p2pctl(['listen', '--dht'])
  try {
    const listening = await hub.waitFor((ev) => ev.find((e) => e.event === 'listening'))
    const hubAddr = listening.addrs.find((a) => a.startsWith('/ip4/127.0.0.1/')) + '/p2p/' + listening.peerId
    const node = await jsNode({
      services: { dht: kadDHT({ protocol: DHT_PROTOCOL, clientMode: false, peerInfoMapper: passthroughMapper }) }
    })
    try {
      await node.dial(multiaddr(hubAddr))
      await until(() => node.services.dht.routingTable.size > 0)

      // js announces; the native side finds it through the hub.
      const jsCid = CID.createV1(raw.code, await sha256.digest(new TextEncoder().encode('js block')))
      for await (const _ of node.services.dht.provide(jsCid)) { /* drain */ }
      const find = p2pctl(['findprovs', jsCid.toString(), hubAddr])
      const done = await find.waitFor((ev) => ev.find((e) => e.event === 'findprovs:done'))
      const provs = find.events.filter((e) => e.event === 'provider').map((e) => e.peerId)
      assert.ok(provs.includes(node.peerId.toString()), `providers ${provs}, stderr ${find.stderr()}`)
      assert.ok(done.count >= 1)
      await find.exited

      // The native side announces a text key; js finds it through the hub.
      const prov = p2pctl(['provide', 'native block', hubAddr])
      try {
        const provided = await prov.waitFor((ev) => ev.find((e) => e.event === 'provided'))
        const provider = prov.events.find((e) => e.event === 'listening').peerId
        const want = CID.createV1(raw.code, await sha256.digest(new TextEncoder().encode('native block')))
        assert.equal(provided.cid, want.toString())
        const seen = new Set()
        for await (const ev of node.services.dht.findProviders(CID.parse(provided.cid))) {
          if (ev.name === 'PROVIDER') for (const p of ev.providers) seen.add(p.id.toString())
          if (seen.has(provider)) break
        }
        assert.ok(seen.has(provider), `js saw ${[...seen]}`)
      } finally {
        prov.stop()
        await prov.exited
      }
    } finally {
      await node.stop()
    }
  } finally {
    hub.stop()
    await hub.exited
  }
})

test('js mDNS and native mDNS discover each other', async () => {
  const node = await jsNode({
    peerDiscovery: [mdns({ serviceTag: 'lodestash-mdns-v1', interval: 1000 })]
  })
  const jsFound = new Set()
  node.addEventListener('peer:discovery', (e) => jsFound.add(e.detail.id.toString()))
  const native = p2pctl(['mdns'])
  try {
    const listening = await native.waitFor((ev) => ev.find((e) => e.event === 'listening'))
    // Native found js: its mDNS connected to the js peer.
    await native.waitFor((_, err) => err.includes(`mdns: connected to ${node.peerId.toString()}`))
    // js found native from the native answers to its queries.
    await until(() => jsFound.has(listening.peerId))
  } finally {
    native.stop()
    await native.exited
    await node.stop()
  }
})

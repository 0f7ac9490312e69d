// Discovery interop with js-libp2p: kad-dht provider records through a native
// DHT hub and through a js-libp2p hub, with each side as server and as
// client, and mDNS in both directions.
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

// Resolves when `peerId` enters the js node's DHT routing table. Call it
// before dialling so the event cannot pass unseen.
function tableAdds (node, peerId, ms = 30000) {
  const table = node.services.dht.routingTable
  return new Promise((resolve, reject) => {
    const onAdd = (e) => {
      if (e.detail.toString() !== peerId) return
      clearTimeout(timer)
      table.removeEventListener('peer:add', onAdd)
      resolve()
    }
    const timer = setTimeout(() => {
      table.removeEventListener('peer:add', onAdd)
      reject(new Error(`${peerId} never entered the js routing table`))
    }, ms)
    table.addEventListener('peer:add', onAdd)
  })
}

const rawCid = async (text) => CID.createV1(raw.code, await sha256.digest(new TextEncoder().encode(text)))

// The DHT as js-libp2p runs it: `clientMode` false serves the protocol,
// true only asks. Loopback peers need the passthrough address mapper.
const jsDht = (clientMode) => ({
  services: { dht: kadDHT({ protocol: DHT_PROTOCOL, clientMode, peerInfoMapper: passthroughMapper }) }
})

// Every provider js finds for `cid` until `want` shows up or the query ends.
async function jsFindProviders (node, cid, want) {
  const seen = new Set()
  for await (const ev of node.services.dht.findProviders(cid)) {
    if (ev.name === 'PROVIDER') for (const p of ev.providers) seen.add(p.id.toString())
    if (seen.has(want)) break
  }
  return seen
}

test('js kad-dht and native DHT find each other\'s provider records through a native hub', async () => {
  const hub = p2pctl(['listen', '--dht'])
  try {
    const listening = await hub.waitFor((ev) => ev.find((e) => e.event === 'listening'))
    const hubAddr = listening.addrs.find((a) => a.startsWith('/ip4/127.0.0.1/')) + '/p2p/' + listening.peerId
    const node = await jsNode(jsDht(false))
    try {
      const added = tableAdds(node, listening.peerId)
      await node.dial(multiaddr(hubAddr))
      await added

      // js announces; the native side finds it through the hub.
      const jsCid = await rawCid('js block')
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
        const want = await rawCid('native block')
        assert.equal(provided.cid, want.toString())
        const seen = await jsFindProviders(node, CID.parse(provided.cid), provider)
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

test('native hosts provide and find through a js-libp2p bootstrap peer', async () => {
  // js serves the DHT and is the only peer the native hosts are given: the
  // native side is the client here, for the lookup, ADD_PROVIDER and
  // GET_PROVIDERS alike.
  const hub = await jsNode(jsDht(false))
  try {
    const hubAddr = hub.getMultiaddrs().find((a) => a.toString().startsWith('/ip4/127.0.0.1/')).toString()
    const prov = p2pctl(['provide', 'native block via js', hubAddr])
    try {
      const provided = await prov.waitFor((ev) => ev.find((e) => e.event === 'provided' || e.event === 'error'))
      assert.equal(provided.event, 'provided', `provide failed: ${JSON.stringify(provided)} ${prov.stderr()}`)
      assert.equal(provided.cid, (await rawCid('native block via js')).toString())
      const listening = prov.events.find((e) => e.event === 'listening')
      const provAddr = listening.addrs.find((a) => a.startsWith('/ip4/127.0.0.1/'))

      // The js hub took the record from the native announcement.
      assert.ok((await jsFindProviders(hub, CID.parse(provided.cid), listening.peerId)).has(listening.peerId))

      // A second native host finds the provider, with its address, through js alone.
      const find = p2pctl(['findprovs', 'native block via js', hubAddr])
      const done = await find.waitFor((ev) => ev.find((e) => e.event === 'findprovs:done' || e.event === 'error'))
      assert.equal(done.event, 'findprovs:done', `findprovs failed: ${JSON.stringify(done)} ${find.stderr()}`)
      const found = find.events.find((e) => e.event === 'provider' && e.peerId === listening.peerId)
      assert.ok(found, `providers ${JSON.stringify(find.events)}, stderr ${find.stderr()}`)
      assert.ok(found.addrs.includes(provAddr), `addresses ${found.addrs}, want ${provAddr}`)
      assert.equal(await find.exited, 0)
    } finally {
      prov.stop()
      await prov.exited
    }
  } finally {
    await hub.stop()
  }
})

test('js-libp2p clients provide and find through a native hub', async () => {
  // The native host is the only DHT server; the js nodes only ask, so
  // neither is in the other's routing table and the record can only travel
  // through the hub.
  const hub = p2pctl(['listen', '--dht'])
  const provider = await jsNode(jsDht(true))
  const finder = await jsNode(jsDht(true))
  try {
    const listening = await hub.waitFor((ev) => ev.find((e) => e.event === 'listening'))
    const hubAddr = listening.addrs.find((a) => a.startsWith('/ip4/127.0.0.1/')) + '/p2p/' + listening.peerId
    for (const node of [provider, finder]) {
      const added = tableAdds(node, listening.peerId)
      await node.dial(multiaddr(hubAddr))
      await added
    }
    const cid = await rawCid('js block via native')
    for await (const _ of provider.services.dht.provide(cid)) { /* drain */ }
    const seen = await jsFindProviders(finder, cid, provider.peerId.toString())
    assert.ok(seen.has(provider.peerId.toString()), `js finder saw ${[...seen]}`)
    // The provider, a client, never entered the finder's table: only the hub is there.
    assert.equal(finder.services.dht.routingTable.size, 1)
  } finally {
    await provider.stop()
    await finder.stop()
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

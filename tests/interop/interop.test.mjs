// Interop of the native host (driven through p2pctl) with js-libp2p on
// loopback, in both directions.
import { createPeer, requestAnswer, readAll, writeAll, loopbackAddr, STAT, SHA256, STAT_ANSWER } from './peer.mjs'
import { startListener, run } from './driver.mjs'
import { multiaddr } from '@multiformats/multiaddr'
import { peerIdFromString, peerIdFromPrivateKey } from '@libp2p/peer-id'
import { generateKeyPairFromSeed } from '@libp2p/crypto/keys'
import { createHash } from 'node:crypto'
import { before, after, describe, test } from 'node:test'
import assert from 'node:assert/strict'

const BUILTINS = ['/ipfs/id/1.0.0', '/ipfs/ping/1.0.0']

describe('js-libp2p dials the native host', () => {
  let native
  let js
  const identified = []
  before(async () => {
    native = await startListener()
    js = await createPeer()
    js.addEventListener('peer:identify', (evt) => identified.push(evt.detail))
  })
  after(async () => {
    await js?.stop()
    await native?.stop()
  })

  test('custom protocol request and answer', async () => {
    const text = await requestAnswer(js, native.loopback, STAT, '{"hello":"native"}')
    assert.equal(text, STAT_ANSWER)
  })

  test('identify both ways', async () => {
    await js.dial(multiaddr(native.loopback))
    // js saw our protocols, addresses and agent.
    const deadline = Date.now() + 10000
    while (!identified.some((d) => d.peerId.toString() === native.peerId) && Date.now() < deadline) {
      await new Promise((resolve) => setTimeout(resolve, 50))
    }
    const ours = identified.find((d) => d.peerId.toString() === native.peerId)
    assert.ok(ours, 'js never identified the native host')
    for (const p of [...BUILTINS, STAT, SHA256]) assert.ok(ours.protocols.includes(p), `missing ${p}`)
    const listen = ours.listenAddrs.map((a) => a.toString())
    assert.ok(listen.includes(native.loopback.replace(/\/p2p\/.*$/, '')), `listen addrs ${listen}`)
    assert.match(ours.agentVersion, /^lodestash\//)
    assert.equal(ours.protocolVersion, 'ipfs/0.1.0')
    // The native host saw js's.
    const ev = await native.waitFor((e) => e.event === 'peer:identified' && e.peerId === js.peerId.toString())
    for (const p of [...BUILTINS, STAT, SHA256]) assert.ok(ev.protocols.includes(p), `missing ${p}`)
    assert.ok(ev.addrs.includes(loopbackAddr(js).replace(/\/p2p\/.*$/, '')), `addrs ${ev.addrs}`)
    assert.match(ev.agentVersion, /^js-libp2p\//)
  })

  test('ping', async () => {
    const rtt = await js.services.ping.ping(multiaddr(native.loopback))
    assert.ok(rtt >= 0)
  })

  test('100 concurrent streams on one connection', async () => {
    const answers = await Promise.all(Array.from({ length: 100 }, (_, i) =>
      requestAnswer(js, native.loopback, STAT, JSON.stringify({ i }))))
    for (const a of answers) assert.equal(a, STAT_ANSWER)
    assert.equal(js.getConnections(peerIdFromString(native.peerId)).length, 1)
  })

  test('64 MiB transfer, SHA-256 checked by the native host', async () => {
    const stream = await js.dialProtocol(multiaddr(native.loopback), SHA256)
    const hash = createHash('sha256')
    const chunk = Buffer.alloc(1 << 20)
    for (let i = 0; i < 64; i++) {
      for (let j = 0; j < chunk.length; j += 4) chunk.writeUInt32LE((i * 2654435761 + j) >>> 0, j)
      hash.update(chunk)
      await writeAll(stream, Uint8Array.from(chunk))
    }
    await stream.close()
    const answer = JSON.parse((await readAll(stream)).toString('utf8'))
    assert.equal(answer.received, 64 << 20)
    assert.equal(answer.sha256, hash.digest('hex'))
  })
})

describe('the native host dials js-libp2p', () => {
  let js
  let addr
  const identified = []
  before(async () => {
    js = await createPeer()
    js.addEventListener('peer:identify', (evt) => identified.push(evt.detail))
    addr = loopbackAddr(js)
  })
  after(async () => { await js?.stop() })

  test('custom protocol request and answer', async () => {
    const r = await run(['dial', addr, STAT, '{"hello":"js"}'])
    assert.equal(r.code, 0, JSON.stringify(r.events))
    assert.deepEqual(r.events.at(-1), { event: 'response', text: STAT_ANSWER })
  })

  test('identify both ways', async () => {
    const seed = '11'.repeat(32)
    const r = await run(['identify', addr, '--hold-ms', '1000', '--seed', seed])
    assert.equal(r.code, 0, JSON.stringify(r.events))
    const ev = r.events.find((e) => e.event === 'identified')
    assert.equal(ev.peerId, js.peerId.toString())
    for (const p of [...BUILTINS, STAT, SHA256]) assert.ok(ev.protocols.includes(p), `missing ${p}`)
    assert.ok(ev.addrs.includes(addr.replace(/\/p2p\/.*$/, '')), `addrs ${ev.addrs}`)
    // js identified us too: our agent, protocols and a loopback listen address.
    const key = await generateKeyPairFromSeed('Ed25519', Buffer.from(seed, 'hex'))
    const ourId = peerIdFromPrivateKey(key).toString()
    const ours = identified.find((d) => d.peerId.toString() === ourId)
    assert.ok(ours, 'js never identified the native host')
    assert.match(ours.agentVersion, /^lodestash\//)
    for (const p of [...BUILTINS, STAT]) assert.ok(ours.protocols.includes(p), `missing ${p}`)
    assert.ok(ours.listenAddrs.some((a) => a.toString().startsWith('/ip4/127.0.0.1/tcp/')))
  })

  test('ping', async () => {
    const r = await run(['ping', addr, '--count', '3'])
    assert.equal(r.code, 0, JSON.stringify(r.events))
    assert.equal(r.events.filter((e) => e.event === 'ping').length, 3)
  })

  test('100 concurrent streams on one connection', async () => {
    const r = await run(['streams', addr, STAT, '{}', '--count', '100'])
    assert.equal(r.code, 0, JSON.stringify(r.events.at(-1)))
    const s = r.events.at(-1)
    assert.equal(s.ok, 100)
    assert.equal(s.connections, 1)
    assert.deepEqual(s.distinctAnswers, [STAT_ANSWER])
  })

  test('64 MiB transfer, SHA-256 checked by js', async () => {
    const r = await run(['send', addr, SHA256, '--mib', '64'])
    assert.equal(r.code, 0, JSON.stringify(r.events))
    const ev = r.events.at(-1)
    const answer = JSON.parse(ev.response)
    assert.equal(answer.received, 64 << 20)
    assert.equal(answer.sha256, ev.sha256)
  })
})

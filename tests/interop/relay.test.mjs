// Circuit relay v2 between the native host (driven through p2pctl) and
// js-libp2p on loopback: each side as the relay, the other reserving on it
// and being reached through it.
import { createPeer, requestAnswer, loopbackAddr, STAT, STAT_ANSWER } from './peer.mjs'
import { startListener, run } from './driver.mjs'
import { peerIdFromString } from '@libp2p/peer-id'
import { after, describe, test } from 'node:test'
import assert from 'node:assert/strict'

// Polls `cond` every 50 ms until it returns a value (or the time is up).
async function eventually (cond, timeoutMs = 10000) {
  const deadline = Date.now() + timeoutMs
  for (;;) {
    const v = cond()
    if (v) return v
    if (Date.now() > deadline) throw new Error('timed out')
    await new Promise((resolve) => setTimeout(resolve, 50))
  }
}

describe('the native host reserves on a js-libp2p relay', () => {
  let relay, native, js
  after(async () => {
    await js?.stop()
    await native?.stop()
    await relay?.stop()
  })

  test('a js peer reaches it through the relay', async () => {
    relay = await createPeer({ relayServer: true })
    const relayAddr = loopbackAddr(relay)
    native = await startListener(['--relay', relayAddr])
    const reserved = await native.waitFor((e) => e.event === 'reserved')
    const viaRelay = reserved.addrs.find((a) => a.startsWith(relayAddr))
    assert.ok(viaRelay, `reserved ${JSON.stringify(reserved.addrs)}`)
    assert.equal(viaRelay, `${relayAddr}/p2p-circuit`)
    // The relay holds the reservation (our host checked its voucher).
    assert.ok(relay.services.relay.reservations.has(peerIdFromString(native.peerId)))

    js = await createPeer({ relayClient: true })
    const text = await requestAnswer(js, `${viaRelay}/p2p/${native.peerId}`, STAT, '{"via":"js relay"}')
    assert.equal(text, STAT_ANSWER)
    const conn = await native.waitFor((e) => e.event === 'peer:connected' && e.peerId === js.peerId.toString())
    assert.equal(conn.connKind, 'relayed')
    assert.equal(conn.limited, true)
  })
})

describe('a js-libp2p peer reserves on the native relay', () => {
  let relay, js
  after(async () => {
    await js?.stop()
    await relay?.stop()
  })

  test('the native host reaches it through the relay', async () => {
    relay = await startListener(['--relay-service'])
    js = await createPeer({ relayClient: true, listen: [`${relay.loopback}/p2p-circuit`] })
    const circuit = await eventually(() => js.getMultiaddrs().map((m) => m.toString())
      .find((a) => a.startsWith(`${relay.loopback}/p2p-circuit/p2p/`)))
    const r = await run(['dial', circuit, STAT, '{"via":"native relay"}', '--allow-limited'])
    assert.equal(r.code, 0, JSON.stringify(r.events))
    assert.deepEqual(r.events.at(-1), { event: 'response', text: STAT_ANSWER })
  })
})

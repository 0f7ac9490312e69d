// TLS 1.3 ("/tls/1.0.0") between the native host (driven through p2pctl)
// and js-libp2p, in both directions. The js peer's connection reports which
// security protocol was agreed.
import { createPeer, requestAnswer, readAll, writeAll, loopbackAddr, STAT, SHA256, STAT_ANSWER } from './peer.mjs'
import { startListener, run } from './driver.mjs'
import { multiaddr } from '@multiformats/multiaddr'
import { peerIdFromString } from '@libp2p/peer-id'
import { createHash } from 'node:crypto'
import { after, describe, test } from 'node:test'
import assert from 'node:assert/strict'

const TLS = '/tls/1.0.0'

function encryptionTo (js, peerId) {
  return js.getConnections(peerIdFromString(peerId)).map((c) => c.encryption)
}

describe('js-libp2p speaking only TLS dials the native host', () => {
  let native
  let js
  after(async () => {
    await js?.stop()
    await native?.stop()
  })

  test('request and answer, identify, 16 MiB checked by the native host', async () => {
    native = await startListener()
    js = await createPeer({ security: ['tls'] })
    const text = await requestAnswer(js, native.loopback, STAT, '{"over":"tls"}')
    assert.equal(text, STAT_ANSWER)
    assert.deepEqual(encryptionTo(js, native.peerId), [TLS])
    await native.waitFor((e) => e.event === 'peer:identified' && e.peerId === js.peerId.toString())

    const stream = await js.dialProtocol(multiaddr(native.loopback), SHA256)
    const hash = createHash('sha256')
    const chunk = Buffer.alloc(1 << 20)
    for (let i = 0; i < 16; i++) {
      chunk.fill(i)
      hash.update(chunk)
      await writeAll(stream, Uint8Array.from(chunk))
    }
    await stream.close()
    const answer = JSON.parse((await readAll(stream)).toString('utf8'))
    assert.equal(answer.received, 16 << 20)
    assert.equal(answer.sha256, hash.digest('hex'))
  })
})

describe('the native host with --security tls dials js-libp2p', () => {
  let js
  after(async () => { await js?.stop() })

  for (const jsSecurity of [['tls'], ['noise', 'tls']]) {
    test(`js offering ${jsSecurity.join(',')}: request, ping and 16 MiB checked by js`, async () => {
      await js?.stop()
      js = await createPeer({ security: jsSecurity })
      const seen = []
      js.addEventListener('connection:open', (evt) => seen.push(evt.detail.encryption))
      const addr = loopbackAddr(js)
      const seed = '22'.repeat(32)
      const r = await run(['dial', addr, STAT, '{}', '--security', 'tls', '--seed', seed])
      assert.equal(r.code, 0, JSON.stringify(r.events))
      assert.deepEqual(r.events.at(-1), { event: 'response', text: STAT_ANSWER })

      const p = await run(['ping', addr, '--count', '2', '--security', 'tls'])
      assert.equal(p.code, 0, JSON.stringify(p.events))

      const s = await run(['send', addr, SHA256, '--mib', '16', '--security', 'tls', '--seed', seed])
      assert.equal(s.code, 0, JSON.stringify(s.events))
      const ev = s.events.at(-1)
      const answer = JSON.parse(ev.response)
      assert.equal(answer.received, 16 << 20)
      assert.equal(answer.sha256, ev.sha256)
      assert.deepEqual(seen, [TLS, TLS, TLS])
    })
  }

  test('a native host speaking only Noise cannot reach a TLS-only js peer', async () => {
    await js?.stop()
    js = await createPeer({ security: ['tls'] })
    const r = await run(['dial', loopbackAddr(js), STAT, '{}', '--security', 'noise'], 30000)
    assert.notEqual(r.code, 0)
    assert.equal(r.events.at(-1).event, 'error')
  })
})

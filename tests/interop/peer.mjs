// A js-libp2p peer for the interop tests and benchmarks: TCP, Noise or TLS, yamux,
// identify and ping, plus the same test protocols `p2pctl listen` serves.
import './polyfill.mjs'
import { createHash } from 'node:crypto'
import { createLibp2p } from 'libp2p'
import { tcp } from '@libp2p/tcp'
import { noise } from '@chainsafe/libp2p-noise'
import { tls } from '@libp2p/tls'
import { yamux } from '@chainsafe/libp2p-yamux'
import { identify } from '@libp2p/identify'
import { ping } from '@libp2p/ping'
import { circuitRelayServer, circuitRelayTransport } from '@libp2p/circuit-relay-v2'
import { multiaddr } from '@multiformats/multiaddr'

export const STAT = '/lodestash/1.0.0/stat'
export const BENCH = '/bench/1.0.0'
export const SHA256 = '/sha256/1.0.0'
export const STAT_ANSWER = '{"provider":false,"capacity_bytes":0,"used_bytes":0,"free_bytes":0}\n'

// Handlers also serve streams on relayed (limited) connections.
const streamLimits = { maxInboundStreams: 256, maxOutboundStreams: 256, runOnLimitedConnection: true }

// Reads a stream until the remote closes its write side.
export async function readAll (stream, onChunk) {
  const parts = []
  for await (const chunk of stream) {
    const bytes = chunk.subarray()
    if (onChunk != null) onChunk(bytes)
    else parts.push(bytes)
  }
  return Buffer.concat(parts)
}

// Writes all of `data`, waiting for the stream to drain when asked to.
export async function writeAll (stream, data) {
  if (!stream.send(data)) await stream.onDrain()
}

// Sends `request` + "\n" on a new stream, half-closes, returns the answer text.
export async function requestAnswer (node, addr, protocol, request) {
  const stream = await node.dialProtocol(multiaddr(addr), protocol, streamLimits)
  await writeAll(stream, new TextEncoder().encode(request + '\n'))
  await stream.close()
  return (await readAll(stream)).toString('utf8')
}

async function serveSink (stream, withHash) {
  const hash = createHash('sha256')
  let received = 0
  await readAll(stream, (b) => {
    received += b.length
    if (withHash) hash.update(b)
  })
  const answer = withHash ? { received, sha256: hash.digest('hex') } : { received }
  await writeAll(stream, new TextEncoder().encode(JSON.stringify(answer)))
  await stream.close()
}

// opts.relayClient: can dial circuit addresses and reserve on relays named
// in opts.listen ('<relay>/p2p-circuit'); opts.relayServer: serves as a relay.
// opts.security lists the connection encrypters in preference order.
export async function createPeer (opts = {}) {
  const encrypters = { noise, tls }
  const services = { identify: identify(), ping: ping() }
  if (opts.relayServer) services.relay = circuitRelayServer()
  const node = await createLibp2p({
    addresses: { listen: ['/ip4/127.0.0.1/tcp/0', ...(opts.listen ?? [])] },
    transports: opts.relayClient ? [tcp(), circuitRelayTransport()] : [tcp()],
    connectionEncrypters: (opts.security ?? ['noise']).map((name) => encrypters[name]()),
    streamMuxers: [yamux()],
    services
  })
  await node.handle(STAT, async (stream) => {
    const text = (await readAll(stream)).toString('utf8')
    JSON.parse(text)
    await writeAll(stream, new TextEncoder().encode(STAT_ANSWER))
    await stream.close()
  }, streamLimits)
  await node.handle(BENCH, (stream) => serveSink(stream, false), streamLimits)
  await node.handle(SHA256, (stream) => serveSink(stream, true), streamLimits)
  return node
}

// The peer's loopback address with /p2p/<id>.
export function loopbackAddr (node) {
  const a = node.getMultiaddrs().find((m) => m.toString().startsWith('/ip4/127.0.0.1/'))
  return a.toString()
}

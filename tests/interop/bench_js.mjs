// js-libp2p side of the p2p benchmarks (bench/run_p2p_bench.sh):
//   node bench_js.mjs listen                 serve the test protocols, print the address
//   node bench_js.mjs bench ADDR MIB RUNS    stream throughput to /bench/1.0.0
//   node bench_js.mjs latency ADDR COUNT     request/answer on new streams (/lodestash/1.0.0/stat)
import { createPeer, requestAnswer, readAll, writeAll, loopbackAddr, BENCH, STAT } from './peer.mjs'
import { multiaddr } from '@multiformats/multiaddr'

const [mode, addr, a, b] = process.argv.slice(2)
const median = (v, p = 0.5) => [...v].sort((x, y) => x - y)[Math.min(v.length - 1, Math.round(p * (v.length - 1)))]
const node = await createPeer()

if (mode === 'listen') {
  console.log(JSON.stringify({ event: 'listening', addr: loopbackAddr(node) }))
  const stop = async () => { await node.stop(); process.exit(0) }
  process.on('SIGTERM', stop)
  process.on('SIGINT', stop)
} else if (mode === 'bench') {
  const mib = Number(a ?? 256)
  const runs = Number(b ?? 3)
  const chunk = new Uint8Array(1 << 20).fill(0x5a)
  const rates = []
  for (let r = 0; r < runs; r++) {
    const t0 = performance.now()
    const stream = await node.dialProtocol(multiaddr(addr), BENCH)
    for (let i = 0; i < mib; i++) await writeAll(stream, chunk)
    await stream.close()
    const answer = JSON.parse((await readAll(stream)).toString('utf8'))
    if (answer.received !== mib * (1 << 20)) throw new Error(`peer received ${answer.received}`)
    rates.push(mib / ((performance.now() - t0) / 1000))
    console.log(JSON.stringify({ event: 'bench:run', run: r, MiBps: rates.at(-1) }))
  }
  console.log(JSON.stringify({ event: 'bench:summary', medianMiBps: median(rates) }))
  await node.stop()
} else if (mode === 'latency') {
  const count = Number(a ?? 100)
  await requestAnswer(node, addr, STAT, '{}')
  const ms = []
  for (let i = 0; i < count; i++) {
    const t0 = performance.now()
    await requestAnswer(node, addr, STAT, '{}')
    ms.push(performance.now() - t0)
  }
  console.log(JSON.stringify({ event: 'latency:summary', medianMs: median(ms), p90Ms: median(ms, 0.9) }))
  await node.stop()
} else {
  console.error('usage: node bench_js.mjs listen | bench ADDR MIB RUNS | latency ADDR COUNT')
  process.exit(2)
}

// js-libp2p calls Promise.withResolvers (ES2024, Node >= 22). On Node 20 it is
// missing; this is the standard algorithm, installed only when absent. It must
// be imported before any libp2p module.
if (typeof Promise.withResolvers !== 'function') {
  Object.defineProperty(Promise, 'withResolvers', {
    configurable: true,
    writable: true,
    value: function withResolvers () {
      let resolve
      let reject
      const promise = new this((res, rej) => {
        resolve = res
        reject = rej
      })
      return { promise, resolve, reject }
    }
  })
}

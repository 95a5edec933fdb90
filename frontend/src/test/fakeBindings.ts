// A stand-in for the shell's bound objects: answers by full method name, records each call.
type Answer = unknown | ((...args: unknown[]) => unknown)

export interface FakeBindings {
  calls: [string, unknown[]][]
  callsOf(name: string): unknown[][]
  uninstall(): void
}

export function installFakeBindings(answers: Record<string, Answer>): FakeBindings {
  const calls: [string, unknown[]][] = []
  const cmd = new Proxy(
    {},
    {
      get: (_t, service: string) =>
        new Proxy(
          {},
          {
            get: (_s, method: string) => (...args: unknown[]) => {
              const name = `${service}.${method}`
              // Arguments cross the boundary as JSON, so record them the way the shell sees them.
              calls.push([name, JSON.parse(JSON.stringify(args))])
              if (!(name in answers)) return Promise.reject(`no fake answer for ${name}`)
              const answer = answers[name]
              try {
                return Promise.resolve(typeof answer === 'function' ? (answer as (...a: unknown[]) => unknown)(...args) : answer)
              } catch (err) {
                return Promise.reject(err)
              }
            },
          },
        ),
    },
  )
  ;(globalThis as { tolvarBindings?: unknown }).tolvarBindings = { cmd }
  return {
    calls,
    callsOf: (name) => calls.filter(([n]) => n === name).map(([, a]) => a),
    uninstall: () => delete (globalThis as { tolvarBindings?: unknown }).tolvarBindings,
  }
}

// A failing bound method rejects with the bare error text.
export function fails(text: string) {
  return () => {
    throw text
  }
}

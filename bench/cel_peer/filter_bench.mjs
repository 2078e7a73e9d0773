// Evaluates the typical event filter of bench/cel_bench.cc (BM_TypicalEventFilter)
// with a CEL interpreter written in JavaScript, over the same activation, and
// prints nanoseconds per evaluation. Run: npm install && node filter_bench.mjs
import {Environment} from '@marcbachmann/cel-js'

// The event's type is bound as `kind`: this interpreter keeps `type` for the
// type function and refuses a variable of that name. Nothing else differs.
const expression =
  "kind.startsWith('state.') && severity >= 2 && tags['env'] == 'prod' && data.count > 10"

const tags = {}
for (let i = 0; i < 9; i++) tags[`tag${i}`] = `value${i}`
tags.env = 'prod'
const activation = {
  kind: 'state.applied',
  source: 'agent-7',
  severity: 3n,
  tags,
  data: {count: 42, name: 'disk', ok: true},
}

// The same declarations as the benchmark's own environment.
const env = new Environment()
  .registerVariable('kind', 'string')
  .registerVariable('source', 'string')
  .registerVariable('severity', 'int')
  .registerVariable('tags', 'map<string, string>')
  .registerVariable('data', 'map<string, dyn>')
const program = env.parse(expression)
if (program(activation) !== true) throw new Error('the filter must match the event')

// Wall time per evaluation, as the figure of record, and the process's CPU
// time per evaluation beside it (Google Benchmark's "CPU" column), which a
// busy machine inflates less. The CPU time includes the engine's own
// helper threads (compiler, collector), so it errs on the peer's side.
function measure(iterations) {
  const cpu = process.cpuUsage()
  const start = process.hrtime.bigint()
  let matched = 0
  for (let i = 0; i < iterations; i++) if (program(activation)) matched++
  const ns = Number(process.hrtime.bigint() - start)
  const used = process.cpuUsage(cpu)
  if (matched !== iterations) throw new Error('the filter must match every time')
  return {wall: ns / iterations, cpu: ((used.user + used.system) * 1000) / iterations}
}

measure(200000) // warm-up, so the JIT has compiled the evaluator
const runs = []
for (let r = 0; r < 5; r++) runs.push(measure(1000000))
const wall = runs.map((r) => r.wall).sort((a, b) => a - b)
const cpu = runs.map((r) => r.cpu).sort((a, b) => a - b)
console.log(`cel-js TypicalEventFilter: median ${wall[2].toFixed(1)} ns/eval ` +
            `(min ${wall[0].toFixed(1)}, max ${wall[4].toFixed(1)}, 5 runs of 1e6); ` +
            `CPU median ${cpu[2].toFixed(1)} ns/eval`)

// Times one echo-guard decision: a full 650 ms microphone tail (10,400 samples)
// against a full reference window (70,720 samples), as the barge-in monitor
// makes it. Prints the figures; run with `node bench/echo-guard.bench.mjs`.
import { readFileSync } from "node:fs";
import { fileURLToPath } from "node:url";
import ts from "typescript";

const source = readFileSync(fileURLToPath(new URL("../pages/conversation/loop/echoGuard.ts", import.meta.url)), "utf8");
const { outputText } = ts.transpileModule(source, {
  compilerOptions: { module: ts.ModuleKind.ESNext, target: ts.ScriptTarget.ES2022 },
});
const guard = await import(`data:text/javascript;base64,${Buffer.from(outputText).toString("base64")}`);

const WINDOW_SAMPLES = 70_720;
const TAIL_SAMPLES = 10_400;
const RUNS = 40;
const WARM_UP = 5;

// A voice-like reference (a few drifting partials under noise), and a tail that
// is a quieter copy of part of it with a little noise: the usual echo case.
let seed = 12345;
const noise = () => ((seed = (seed * 1103515245 + 12345) % 2147483648) / 2147483648) * 2 - 1;
const reference = new Float32Array(WINDOW_SAMPLES);
for (let i = 0; i < WINDOW_SAMPLES; i += 1) {
  const t = i / 16_000;
  const f0 = 140 + 40 * Math.sin(2 * Math.PI * 0.7 * t);
  reference[i] = 0.3 * Math.sin(2 * Math.PI * f0 * t) + 0.15 * Math.sin(2 * Math.PI * 3 * f0 * t) + 0.05 * noise();
}
const tail = new Array(TAIL_SAMPLES);
for (let i = 0; i < TAIL_SAMPLES; i += 1) {
  tail[i] = Math.round((0.5 * reference[30_000 + i] + 0.01 * noise()) * 32_767);
}

// The page's first decision also builds the tables once.
const coldStart = performance.now();
let score = guard.echoScore(reference, tail);
const cold = performance.now() - coldStart;
const times = [];
for (let run = 0; run < WARM_UP + RUNS; run += 1) {
  const started = performance.now();
  score = guard.echoScore(reference, tail);
  const spent = performance.now() - started;
  if (run >= WARM_UP) times.push(spent);
}
times.sort((a, b) => a - b);
const median = times[Math.floor(times.length / 2)];
console.log(`echo-guard decision (tail ${TAIL_SAMPLES}, window ${WINDOW_SAMPLES}), ${RUNS} runs after ${WARM_UP} warm-up`);
console.log(`  median ${median.toFixed(2)} ms   min ${times[0].toFixed(2)} ms   max ${times[times.length - 1].toFixed(2)} ms   (goal < 20 ms)`);
console.log(`  first decision (tables built) ${cold.toFixed(2)} ms   score ${score.toFixed(3)}`);

// Runs the PP-OCR networks for the C++ adapter (src/detect/ppocr.cpp), which does everything else
// (image preparation, box finding, decoding). Started once per engine and kept: loading the
// networks is the expensive part.
//
//   node ppocr_runner.mjs DETECTION.onnx RECOGNITION.onnx
//
// Speaks over standard input and output. First it writes one line: {"ready":true,"classes":N}
// once both networks are loaded, or {"error":"..."} and exits 1. Then, for each request (a JSON
// line {"model":"det"|"rec","shape":[...],"argmax":bool,"allow":[...]} followed by the input
// tensor as little-endian float32), it answers a JSON line {"shape":[...]} followed by the output
// tensor in the same form, or {"error":"..."}. With "argmax" the recogniser's output [1,T,C]
// comes back as [T,2]: per time step the best class (among "allow", when given) and its
// probability, so a line costs 2T numbers on the pipe instead of T times the alphabet.
// End of input ends the process.

function fail(message) {
  process.stdout.write(JSON.stringify({ error: message }) + "\n");
  process.exit(1);
}

let ort;
try {
  ort = (await import("onnxruntime-node")).default;
} catch (e) {
  fail(
    "ONNX Runtime for Node.js is missing (the onnxruntime-node package; run scripts/bootstrap): " +
      String(e && e.message ? e.message : e).split("\n")[0],
  );
}

const [detPath, recPath] = process.argv.slice(2);
// One thread per network: the machine's cores are shared with frame decoding and the other
// detection jobs, and each job has its own engine.
const sessionOptions = {
  intraOpNumThreads: 1,
  interOpNumThreads: 1,
  executionMode: "sequential",
  graphOptimizationLevel: "all",
  logSeverityLevel: 3,
};
const sessions = {};
try {
  sessions.det = await ort.InferenceSession.create(detPath, sessionOptions);
  sessions.rec = await ort.InferenceSession.create(recPath, sessionOptions);
} catch (e) {
  fail("the PP-OCR networks could not be loaded: " + String(e && e.message ? e.message : e));
}

// The recogniser's alphabet size, from a one-column probe (its last axis).
let classes = 0;
try {
  const probe = new ort.Tensor("float32", new Float32Array(3 * 48 * 32), [1, 3, 48, 32]);
  const out = await sessions.rec.run({ [sessions.rec.inputNames[0]]: probe });
  const t = out[sessions.rec.outputNames[0]];
  classes = t.dims[t.dims.length - 1];
} catch (e) {
  fail("the recognition network does not run: " + String(e && e.message ? e.message : e));
}
process.stdout.write(JSON.stringify({ ready: true, classes }) + "\n");

function reply(header, data) {
  const head = Buffer.from(JSON.stringify(header) + "\n");
  if (!data) return process.stdout.write(head);
  const body = Buffer.from(data.buffer, data.byteOffset, data.byteLength);
  return process.stdout.write(Buffer.concat([head, body]));
}

async function serve(header, body) {
  const session = sessions[header.model];
  if (!session) return reply({ error: `no network named '${header.model}'` });
  const input = new ort.Tensor("float32", body, header.shape);
  const out = await session.run({ [session.inputNames[0]]: input });
  const t = out[session.outputNames[0]];
  if (!header.argmax) return reply({ shape: t.dims }, t.data);
  const c = t.dims[t.dims.length - 1];
  const steps = t.data.length / c;
  const allow = Array.isArray(header.allow) && header.allow.length ? header.allow : null;
  const best = new Float32Array(steps * 2);
  for (let s = 0; s < steps; s++) {
    const row = t.data.subarray(s * c, (s + 1) * c);
    let k = 0;
    let p = -Infinity;
    if (allow) {
      for (const i of allow) if (row[i] > p) (p = row[i]), (k = i);
    } else {
      for (let i = 0; i < c; i++) if (row[i] > p) (p = row[i]), (k = i);
    }
    best[2 * s] = k;
    best[2 * s + 1] = p;
  }
  return reply({ shape: [steps, 2] }, best);
}

// Requests arrive as byte chunks; they are served one at a time, in order.
let pending = Buffer.alloc(0);
let busy = Promise.resolve();
process.stdin.on("data", (chunk) => {
  pending = Buffer.concat([pending, chunk]);
  for (;;) {
    const nl = pending.indexOf(10);
    if (nl < 0) return;
    let header;
    try {
      header = JSON.parse(pending.subarray(0, nl).toString("utf8"));
    } catch {
      fail("unreadable request");
    }
    const count = (header.shape || []).reduce((a, b) => a * b, 1);
    const need = nl + 1 + 4 * count;
    if (pending.length < need) return;
    // A copy, so the tensor is aligned and owns its bytes.
    const body = new Float32Array(count);
    Buffer.from(body.buffer).set(pending.subarray(nl + 1, need));
    pending = pending.subarray(need);
    busy = busy.then(() =>
      serve(header, body).catch((e) => reply({ error: String(e && e.message ? e.message : e) })),
    );
  }
});
process.stdin.on("end", () => busy.then(() => process.exit(0)));

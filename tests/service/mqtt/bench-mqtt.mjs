// Measures the MQTT face on loopback, through a real mosquitto:
// - a move published (QoS 1, one publisher connection kept open) to the
//   first byte of its frame on the line (the moves alternate right and
//   left, so each one sends a frame);
// - a stop published behind a flood of moves to its frame on the line.
// Usage: node bench-mqtt.mjs [moves] [flood]  (PTZD and DORVA_MODULE as
// for the tests).
import { spawn } from 'node:child_process';
import { performance } from 'node:perf_hooks';

import { startPtzd } from '../ptzd.mjs';
import { Broker, users } from './broker.mjs';

const moves = Number(process.argv[2] || 500);
const flood = Number(process.argv[3] || 1000);
const now = () => performance.timeOrigin + performance.now();
const percentile = (values, p) => [...values].sort((a, b) => a - b)[Math.min(values.length - 1, Math.floor((p / 100) * values.length))];
const report = (what, values) =>
  console.log(`${what}: p50 ${percentile(values, 50).toFixed(2)} ms, p99 ${percentile(values, 99).toFixed(2)} ms, ` +
              `max ${Math.max(...values).toFixed(2)} ms over ${values.length}`);
const isMove = (b) => b[0] === 0x03 && (b[1] === 0x08 || b[1] === 0x04);
const isStop = (b) => b[0] === 0x03 && b[1] === 0 && b[2] === 0xff;

// One publisher that publishes each line written to it, as it comes.
function publisher(broker, topic) {
  return spawn('mosquitto_pub', ['-h', '127.0.0.1', '-p', `${broker.port}`, '-u', users.ha.name, '-P', users.ha.password,
    '-q', '1', '-t', topic, '-l'], { stdio: ['pipe', 'ignore', 'inherit'] });
}

const broker = await Broker.start();
const ptzd = await startPtzd({ extra: broker.table() });
const sub = await broker.subscribe(users.ha, ['ptzd/box1/status']);
await sub.find((m) => m.text === 'online', 'ptzd online', 10000);
const move = publisher(broker, 'ptzd/box1/cmd/3/move');
const stop = publisher(broker, 'ptzd/box1/cmd/3/stop');
try {
  await ptzd.line.quiet(100);
  ptzd.line.skip();
  const toByte = [];
  for (let i = 0; i < moves; i++) {
    const sent = now();
    move.stdin.write(`{"direction": "${i % 2 ? 'left' : 'right'}", "lease_ms": 5000}\n`);
    const frame = await ptzd.line.next(isMove, 'move frame');
    toByte.push(frame.time - sent);
  }
  report('a move published to its first byte on the line', toByte);

  const behind = [];
  for (let round = 0; round < 5; round++) {
    const lines = Array.from({ length: flood }, (_, i) => `{"direction": "${i % 2 ? 'left' : 'right'}", "lease_ms": 5000}`);
    move.stdin.write(lines.join('\n') + '\n');
    await ptzd.line.next(isMove, 'the flood\'s first move');
    const sent = now();
    stop.stdin.write('\n');
    const frame = await ptzd.line.next(isStop, 'the stop', 10000);
    behind.push(frame.time - sent);
    await ptzd.line.quiet(300);
    ptzd.line.skip();
  }
  report(`a stop published behind ${flood} moves to its frame`, behind);
} finally {
  move.stdin.end();
  stop.stdin.end();
  sub.close();
  await ptzd.stop();
  await broker.stop();
}

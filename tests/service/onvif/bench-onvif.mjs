// Measures ptzd's ONVIF bridge on loopback, with a user and a fresh
// UsernameToken on every request as a recorder sends them:
// - ContinuousMove to the first byte of its frame on the line (the moves
//   alternate right and left, so each one sends a frame);
// - the request's Timeout to the stop frame (how late the lease ends).
// Usage: node bench-onvif.mjs [moves] [lapses]  (PTZD and DORVA_MODULE as
// for the tests).
import crypto from 'node:crypto';
import { performance } from 'node:perf_hooks';

import { same, startPtzd } from '../ptzd.mjs';
import { frames } from './client.mjs';

const moves = Number(process.argv[2] || 1000);
const lapses = Number(process.argv[3] || 100);
const user = { name: 'operator', password: 'change me' };
const now = () => performance.timeOrigin + performance.now();

function security() {
  const nonce = crypto.randomBytes(16);
  const created = new Date().toISOString();
  const digest = crypto.createHash('sha1')
    .update(Buffer.concat([nonce, Buffer.from(created), Buffer.from(user.password)])).digest('base64');
  return '<Security s:mustUnderstand="1" xmlns="http://docs.oasis-open.org/wss/2004/01/oasis-200401-wss-wssecurity-secext-1.0.xsd">' +
    `<UsernameToken><Username>${user.name}</Username>` +
    '<Password Type="http://docs.oasis-open.org/wss/2004/01/oasis-200401-wss-username-token-profile-1.0#PasswordDigest">' +
    `${digest}</Password><Nonce>${nonce.toString('base64')}</Nonce>` +
    `<Created xmlns="http://docs.oasis-open.org/wss/2004/01/oasis-200401-wss-wssecurity-utility-1.0.xsd">${created}</Created>` +
    '</UsernameToken></Security>';
}

const continuousMove = (x, timeout) =>
  '<s:Envelope xmlns:s="http://www.w3.org/2003/05/soap-envelope"><s:Header>' + security() + '</s:Header><s:Body>' +
  '<ContinuousMove xmlns="http://www.onvif.org/ver20/ptz/wsdl"><ProfileToken>profile3</ProfileToken><Velocity>' +
  `<PanTilt x="${x}" y="0" xmlns="http://www.onvif.org/ver10/schema"/></Velocity><Timeout>${timeout}</Timeout>` +
  '</ContinuousMove></s:Body></s:Envelope>';

const percentile = (values, p) => {
  const sorted = [...values].sort((a, b) => a - b);
  return sorted[Math.min(sorted.length - 1, Math.floor((p / 100) * sorted.length))];
};
const report = (what, values) =>
  console.log(`${what}: p50 ${percentile(values, 50).toFixed(2)} ms, p99 ${percentile(values, 99).toFixed(2)} ms, ` +
              `max ${Math.max(...values).toFixed(2)} ms over ${values.length}`);

const ptzd = await startPtzd({ users: [user], extra: ['[onvif]', 'discovery = false'] });
const url = `${ptzd.origin}/onvif/ptz_service`;
const post = async (body) => {
  const response = await fetch(url, { method: 'POST', body, headers: { 'Content-Type': 'application/soap+xml' } });
  const text = await response.text();
  if (response.status !== 200) throw new Error(`${response.status}: ${text}`);
};
try {
  await ptzd.line.quiet(100);
  ptzd.line.skip();
  const toByte = [];
  for (let i = 0; i < moves; i++) {
    const body = continuousMove(i % 2 ? -1 : 1, 'PT10S');
    const sent = now();
    await post(body);
    const frame = await ptzd.line.next((b) => b[0] === 0x03 && (b[1] === 0x08 || b[1] === 0x04), 'move frame');
    toByte.push(frame.time - sent);
  }
  report('ContinuousMove to its first byte on the line', toByte);

  const late = [];
  const timeout = 200;
  for (let i = 0; i < lapses; i++) {
    await post(continuousMove(i % 2 ? -1 : 1, `PT${timeout / 1000}S`));
    const move = await ptzd.line.next((b) => b[0] === 0x03 && (b[1] === 0x08 || b[1] === 0x04), 'move frame');
    const stop = await ptzd.line.next(same(frames.stop), 'stop frame', timeout + 2000);
    late.push(stop.time - move.time - timeout);
  }
  report(`Timeout (${timeout} ms) to the stop frame, beyond the Timeout`, late);
} finally {
  await ptzd.stop();
}

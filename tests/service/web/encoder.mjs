// A fake encoder for the console's tests: an HTTP server on loopback that
// answers every GET with a PNG it draws (a sky, a field and a gate, so the
// screenshots show what an operator sees), or for a path that names mjpeg
// an MJPEG stream of them; it counts the requests and the open streams.
import http from 'node:http';
import zlib from 'node:zlib';

const crcTable = Array.from({ length: 256 }, (_, n) => {
  let c = n;
  for (let k = 0; k < 8; k++) c = c & 1 ? 0xEDB88320 ^ (c >>> 1) : c >>> 1;
  return c >>> 0;
});
const crc32 = (bytes) => {
  let c = 0xFFFFFFFF;
  for (const b of bytes) c = crcTable[(c ^ b) & 0xFF] ^ (c >>> 8);
  return (c ^ 0xFFFFFFFF) >>> 0;
};
function chunk(type, data) {
  const length = Buffer.alloc(4);
  length.writeUInt32BE(data.length);
  const body = Buffer.concat([Buffer.from(type, 'latin1'), data]);
  const crc = Buffer.alloc(4);
  crc.writeUInt32BE(crc32(body));
  return Buffer.concat([length, body, crc]);
}

// An RGB PNG of width x height; colour(x, y) gives [r, g, b].
export function png(width, height, colour) {
  const header = Buffer.alloc(13);
  header.writeUInt32BE(width, 0);
  header.writeUInt32BE(height, 4);
  header[8] = 8;  // bits per channel
  header[9] = 2;  // RGB
  const rows = Buffer.alloc((width * 3 + 1) * height);
  for (let y = 0; y < height; y++) {
    const at = y * (width * 3 + 1);
    for (let x = 0; x < width; x++) rows.set(colour(x, y), at + 1 + x * 3);
  }
  return Buffer.concat([Buffer.from('89504E470D0A1A0A', 'hex'), chunk('IHDR', header),
                        chunk('IDAT', zlib.deflateSync(rows)), chunk('IEND', Buffer.alloc(0))]);
}

function scene(width, height, shift) {
  return png(width, height, (x, y) => {
    const horizon = height * 0.55;
    const post = Math.abs(((x + shift) % (width / 3)) - width / 6) < width / 60 && y > horizon - height * 0.2;
    if (post) return [90, 70, 50];
    if (y < horizon) return [110 + (y * 80) / horizon, 150 + (y * 60) / horizon, 210];
    return [60, 110 + ((x + y) % 7) * 3, 60];
  });
}

// port: the one to listen on (an encoder back where it was), else any.
export async function startEncoder(port = 0) {
  const pictures = [scene(320, 180, 0), scene(320, 180, 37)];
  // delay: how long each answer takes (a slow encoder), in ms.
  const seen = { hits: 0, delay: 0, streams: 0 };
  const server = http.createServer((req, res) => {
    seen.hits++;
    if (req.url.includes('mjpeg')) {
      // An MJPEG stream (of PNGs): the two scenes in turn, a part every 100 ms.
      seen.streams++;
      res.writeHead(200, { 'Content-Type': 'multipart/x-mixed-replace; boundary=scene' });
      let n = 0;
      const part = () => {
        const picture = pictures[n++ % 2];
        res.write(`--scene\r\nContent-Type: image/png\r\nContent-Length: ${picture.length}\r\n\r\n`);
        res.write(picture);
        res.write('\r\n');
      };
      part();
      const timer = setInterval(part, 100);
      res.on('close', () => { clearInterval(timer); seen.streams--; });
      return;
    }
    const picture = pictures[req.url.includes('second') ? 1 : 0];
    setTimeout(() => {
      res.writeHead(200, { 'Content-Type': 'image/png', 'Content-Length': picture.length });
      res.end(picture);
    }, seen.delay);
  });
  await new Promise((resolve) => server.listen(port, '127.0.0.1', resolve));
  return {
    seen,
    port: server.address().port,
    uri: (path) => `http://127.0.0.1:${server.address().port}${path}`,
    close: () => { server.closeAllConnections(); server.close(); },
  };
}

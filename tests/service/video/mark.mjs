// The virtual camera's mark, read in the page from the picture the
// <video> shows (through a canvas): the position and the time the picture
// was drawn, as host/virtual_camera.hpp lays them out. readMark runs in
// the page (page.evaluate(readMark)); null when no whole mark is there.
export function readMark() {
  const video = document.querySelector('#video');
  if (!video || video.videoWidth === 0) return null;
  const width = video.videoWidth;
  const canvas = (window.markCanvas ||= document.createElement('canvas'));
  canvas.width = width;
  canvas.height = video.videoHeight;
  const context = canvas.getContext('2d', { willReadFrequently: true });
  context.drawImage(video, 0, 0);
  const size = Math.max(2, Math.floor(width / 64));
  const pixels = context.getImageData(0, 0, width, 2 * size).data;
  const bytes = new Uint8Array(16);
  for (let bit = 0; bit < 128; bit++) {
    const x = (bit % 64) * size + (size >> 1);
    const y = Math.floor(bit / 64) * size + (size >> 1);
    const at = (y * width + x) * 4;
    const luma = 0.299 * pixels[at] + 0.587 * pixels[at + 1] + 0.114 * pixels[at + 2];
    if (luma > 128) bytes[bit >> 3] |= 1 << (7 - (bit & 7));
  }
  let check = 0;
  for (let i = 0; i < 15; i++) check ^= bytes[i];
  if (bytes[0] !== 0xD0 || bytes[1] !== 0x5A || check !== bytes[15]) return null;
  const u16 = (at) => (bytes[at] << 8) | bytes[at + 1];
  return {
    pan: u16(2) / 100,
    tilt: (u16(4) - 9000) / 100,
    zoom: u16(6) / 100,
    focus: (bytes[8] - 128) / 100,
    menu: (bytes[9] & 1) !== 0,
    scanning: (bytes[9] & 2) !== 0,
    moving: (bytes[9] & 4) !== 0,
    time: ((bytes[10] << 24) | (bytes[11] << 16) | (bytes[12] << 8) | bytes[13]) >>> 0,
    sequence: bytes[14],
    currentTime: video.currentTime,
  };
}

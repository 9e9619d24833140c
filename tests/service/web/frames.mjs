// The frames the console's tests expect on the line: [address, command,
// data]. Movement frames carry the speed code (0x80 and up) as data.
export const MOVE = {
  'up': 0x02, 'down': 0x01, 'left': 0x04, 'right': 0x08,
  'up-left': 0x06, 'up-right': 0x0A, 'down-left': 0x05, 'down-right': 0x09,
};
export const LENS = {
  'zoom-in': [0x10, 0xFF], 'zoom-out': [0x20, 0xFF],
  'focus-near': [0x80, 0xFF], 'focus-far': [0x40, 0xFF],
  'iris-open': [0x00, 0x01], 'iris-close': [0x00, 0x00],
};

export const isMove = (camera, direction) => (f) =>
  f[0] === camera && f[1] === MOVE[direction] && f[2] >= 0x80;
export const isLens = (camera, control) => (f) =>
  f[0] === camera && f[1] === LENS[control][0] && f[2] === LENS[control][1];
export const isFunction = (camera, data) => (f) => f[0] === camera && f[1] === 0x00 && f[2] === data;
export const isStop = (camera) => isFunction(camera, 0xFF);
export const isMenuOn = (camera) => isFunction(camera, 0x06);
export const isMenuOff = (camera) => isFunction(camera, 0x03);
export const isAutoscan = (camera) => isFunction(camera, 0x0A);
// A recall, and the first frame of a store: address + 0x40, the number, 0.
export const isPreset = (camera, number) => (f) => f[0] === camera + 0x40 && f[1] === number && f[2] === 0x00;
export const isStoreTail = (camera, number) => (f) =>
  f[0] === camera + 0x80 && (number <= 16 ? f[1] === 0x03 && f[2] === 0x64 : f[1] === 0x00 && f[2] === 0x00);

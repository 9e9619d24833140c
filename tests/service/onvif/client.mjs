// The npm `onvif` client against ptzd, its callbacks as promises, and the
// frames the tests expect of camera 3.
import onvif from 'onvif';

export const { Cam, Discovery } = onvif;

export const frames = {
  right100: [0x03, 0x08, 0xbf],  // camera 3: right, speed level 7
  stop: [0x03, 0x00, 0xff],      // camera 3: stop (movement or lens)
  goTo: (n) => [0x43, n, 0x00],  // camera 3: go to preset n
};

// A connected client, or the error connecting gave.
export function connect(ptzd, username, password) {
  return new Promise((resolve, reject) => {
    const cam = new Cam({ hostname: '127.0.0.1', port: ptzd.port, username, password, autoconnect: false });
    cam.connect((error) => (error ? reject(error) : resolve(cam)));
  });
}

// cam[method](...args) as a promise of its first result; rejects with the
// client's error, which carries the fault's reason.
export function call(cam, method, ...args) {
  return new Promise((resolve, reject) => {
    cam[method](...args, (error, result, xml) => (error ? reject(Object.assign(error, { xml })) : resolve(result)));
  });
}

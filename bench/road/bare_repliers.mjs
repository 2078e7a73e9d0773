// Plain repliers for the road bench's bare side, in Node: a few broker
// connections in one queue group on a command subject, each answering every
// request at once with a fixed payload. Nothing but Node's own modules: the
// broker's text protocol is small enough to speak here directly.
//
//   node bare_repliers.mjs <host> <port> <subject> <queue> <reply bytes> <connections>
//
// Prints "ready" once every connection has subscribed and the broker has
// confirmed it; runs until it is killed.
import net from 'node:net';

const [host, port, subject, queue, replyBytes, connections] = process.argv.slice(2);
const reply = Buffer.alloc(Number(replyBytes), 'a');
const CRLF = Buffer.from('\r\n');

function replier(onReady) {
  const sock = net.connect({ host, port: Number(port) });
  sock.setNoDelay(true);
  let buf = Buffer.alloc(0);
  let out = [];
  let flushing = false;
  let ready = false;

  // Everything answered within one read goes out in one write.
  const send = (chunk) => {
    out.push(chunk);
    if (flushing) return;
    flushing = true;
    process.nextTick(() => {
      flushing = false;
      const all = out.length === 1 ? out[0] : Buffer.concat(out);
      out = [];
      sock.write(all);
    });
  };

  sock.on('connect', () => {
    send(Buffer.from(
      'CONNECT {"verbose":false,"pedantic":false,"lang":"node","version":"0","protocol":1}\r\n' +
      `SUB ${subject} ${queue} 1\r\nPING\r\n`));
  });

  sock.on('data', (data) => {
    buf = buf.length ? Buffer.concat([buf, data]) : data;
    let at = 0;
    for (;;) {
      const eol = buf.indexOf(CRLF, at);
      if (eol < 0) break;
      const line = buf.toString('latin1', at, eol);
      if (line.startsWith('MSG ')) {
        // MSG <subject> <sid> [reply-to] <bytes>
        const parts = line.split(' ');
        const size = Number(parts[parts.length - 1]);
        const end = eol + 2 + size + 2;
        if (buf.length < end) break;  // the payload has not all come yet
        if (parts.length === 5) {
          send(Buffer.concat([Buffer.from(`PUB ${parts[3]} ${reply.length}\r\n`), reply, CRLF]));
        }
        at = end;
        continue;
      }
      if (line === 'PING') send(Buffer.from('PONG\r\n'));
      else if (line === 'PONG' && !ready) {
        ready = true;
        onReady();
      } else if (line.startsWith('-ERR')) {
        console.error(line);
        process.exit(1);
      }
      at = eol + 2;
    }
    buf = at >= buf.length ? Buffer.alloc(0) : buf.subarray(at);
  });

  sock.on('error', (err) => {
    console.error(err.message);
    process.exit(1);
  });
  sock.on('close', () => process.exit(1));
}

let waiting = Number(connections);
for (let i = 0; i < Number(connections); i++) {
  replier(() => {
    if (--waiting === 0) console.log('ready');
  });
}

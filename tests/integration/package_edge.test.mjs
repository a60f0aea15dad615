// Installing tarnel_edge: the Debian package tarnel-edge (its files, the
// settings file as a conffile, Depends, the maintainer scripts, an install
// into a scratch root with dpkg) and `cmake --install` of the component
// tarnel-edge (the unit's paths under the prefix, a changed settings file
// kept, `systemd-analyze verify` where it exists).
//
// The package needs a build configured with -DCMAKE_INSTALL_PREFIX=/usr
// (`make package-build`): TARNEL_PKG_BUILD, or build-pkg of the checkout;
// without one those tests are skipped. `cmake --install` runs on that build,
// else on TARNEL_BUILD. Needs dpkg-dev (dpkg-shlibdeps) and cpack.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { spawnSync } from 'node:child_process';
import { fileURLToPath } from 'node:url';
import { buildDir } from './lib/daemon.mjs';

const here = path.dirname(fileURLToPath(import.meta.url));
const source = path.resolve(here, '../..');
const pkgBuild = path.resolve(process.env.TARNEL_PKG_BUILD ?? path.join(source, 'build-pkg'));

// The value of a cache entry of a build dir, or undefined.
function cacheValue(dir, name) {
  let text;
  try { text = fs.readFileSync(path.join(dir, 'CMakeCache.txt'), 'utf8'); } catch { return undefined; }
  return text.match(new RegExp(`^${name}:[A-Z]+=(.*)$`, 'm'))?.[1];
}
const hasEdge = (dir) => fs.existsSync(path.join(dir, 'tarnel_edge'));
const packageBuild = cacheValue(pkgBuild, 'CMAKE_INSTALL_PREFIX') === '/usr' && hasEdge(pkgBuild) ? pkgBuild : null;
const noPackage = packageBuild ? false : `no build for /usr with tarnel_edge in ${pkgBuild} (make package-build, or TARNEL_PKG_BUILD)`;
const installBuild = packageBuild ?? (hasEdge(buildDir) ? buildDir : null);

function run(cmd, args, opts = {}) {
  const r = spawnSync(cmd, args, { encoding: 'utf8', ...opts });
  if (r.error) throw r.error;
  if (r.status !== 0) throw new Error(`${cmd} ${args.join(' ')} exited ${r.status}:\n${r.stdout}\n${r.stderr}`);
  return r.stdout;
}
const field = (deb, name) => run('dpkg-deb', ['-f', deb, name]).trim();

let tmp;
let edgeDeb;
let runtimeDeb;
let version;

before(() => {
  tmp = fs.mkdtempSync(path.join(os.tmpdir(), 'tarnel-edge-pkg-'));
  if (!packageBuild) return;
  version = cacheValue(packageBuild, 'CMAKE_PROJECT_VERSION');
  // The edge node's package and the library's it depends on, only.
  run('cpack', ['-G', 'DEB', '-B', path.join(tmp, 'out'), '-D', 'CPACK_COMPONENTS_ALL=tarnel-edge;brevmark-runtime'],
    { cwd: packageBuild });
  const debs = fs.readdirSync(path.join(tmp, 'out')).filter((f) => f.endsWith('.deb')).sort();
  edgeDeb = path.join(tmp, 'out', debs.find((f) => f.startsWith('tarnel-edge_')) ?? 'none');
  runtimeDeb = path.join(tmp, 'out', debs.find((f) => f.startsWith('libbrevmark0_')) ?? 'none');
  assert.ok(fs.existsSync(edgeDeb) && fs.existsSync(runtimeDeb), `cpack made ${debs.join(' ')}`);
});

after(() => { fs.rmSync(tmp, { recursive: true, force: true }); });

test('tarnel-edge holds the binary, its unit and /etc/tarnel/edge.toml, a conffile, all owned by root', { skip: noPackage }, () => {
  const files = run('dpkg-deb', ['-c', edgeDeb]).trim().split('\n')
    .map((l) => l.split(/\s+/)).filter((f) => !f[0].startsWith('d'))
    .map((f) => `${f[0]} ${f[1]} ${f.slice(5).join(' ').replace(/^\.\//, '/')}`).sort();
  assert.deepEqual(files, [
    '-rw-r--r-- root/root /etc/tarnel/edge.toml',
    '-rw-r--r-- root/root /usr/lib/systemd/system/tarnel-edge.service',
    '-rwxr-xr-x root/root /usr/bin/tarnel_edge',
  ]);
  run('dpkg-deb', ['-x', edgeDeb, path.join(tmp, 'x')]);
  // The settings file is the commented example, as it stands.
  assert.ok(fs.readFileSync(path.join(tmp, 'x/etc/tarnel/edge.toml')).equals(fs.readFileSync(path.join(source, 'examples/edge.toml'))));
  run('dpkg-deb', ['-e', edgeDeb, path.join(tmp, 'control')]);
  assert.equal(fs.readFileSync(path.join(tmp, 'control/conffiles'), 'utf8'), '/etc/tarnel/edge.toml\n');
  for (const s of ['postinst', 'prerm', 'postrm']) {
    const file = path.join(tmp, 'control', s);
    assert.equal(fs.statSync(file).mode & 0o777, 0o755, s);
    assert.ok(fs.readFileSync(file).equals(fs.readFileSync(path.join(source, 'packaging/deb/edge', s))), `${s} is packaging/deb/edge/${s}`);
    run('sh', ['-n', file]);
  }
  assert.equal(field(edgeDeb, 'Package'), 'tarnel-edge');
  assert.equal(field(edgeDeb, 'Version'), version);
  assert.equal(field(edgeDeb, 'Section'), 'net');
  const synopsis = field(edgeDeb, 'Description').split('\n')[0];
  assert.ok(synopsis && !synopsis.includes('built using CMake'), synopsis);
  // It runs with the library of libbrevmark0.
  run('dpkg-deb', ['-x', runtimeDeb, path.join(tmp, 'x')]);
  const libdir = path.dirname(run('find', [path.join(tmp, 'x'), '-name', 'libbrevmark.so.0']).trim());
  assert.match(run(path.join(tmp, 'x/usr/bin/tarnel_edge'), ['--version'], { env: { LD_LIBRARY_PATH: libdir } }),
    new RegExp(`^tarnel_edge ${version.replaceAll('.', '\\.')}\\b`));
});

test('tarnel-edge depends on libbrevmark0 with a version, libmosquitto1, and a package for every library it loads', { skip: noPackage }, () => {
  const depends = field(edgeDeb, 'Depends').split(',').map((d) => d.trim());
  const names = new Set(depends.map((d) => d.split(/[ (]/)[0]));
  assert.ok(depends.includes(`libbrevmark0 (>= ${version})`), depends.join(', '));
  assert.ok(depends.some((d) => /^libmosquitto1 \(>= [\d.]+\)$/.test(d)), depends.join(', '));
  assert.ok(depends.some((d) => /^libc6 \(>= [\d.]+\)$/.test(d)), depends.join(', '));
  assert.ok(names.has('passwd'), 'useradd, for the postinst');
  assert.equal(depends.length, names.size, `no package named twice: ${depends.join(', ')}`);
  // Each library the binary loads, found on this machine, belongs to a
  // package named there, or to one whose name it provides; libbrevmark.so.0
  // comes from the package built beside it.
  const binary = path.join(tmp, 'x-deps/usr/bin/tarnel_edge');
  run('dpkg-deb', ['-x', edgeDeb, path.join(tmp, 'x-deps')]);
  const needed = [...run('readelf', ['-d', binary]).matchAll(/\(NEEDED\).*\[(.*)\]/g)].map((m) => m[1]);
  assert.ok(needed.includes('libbrevmark.so.0') && needed.includes('libmosquitto.so.1'), needed.join(' '));
  const cache = run('ldconfig', ['-p']);
  for (const lib of needed.filter((l) => l !== 'libbrevmark.so.0')) {
    const file = cache.split('\n').map((l) => l.trim()).find((l) => l.startsWith(`${lib} `))?.split(' => ')[1];
    assert.ok(file, `${lib} not found here`);
    let owner;
    for (const name of new Set([file, fs.realpathSync(file), file.replace(/^\/usr/, ''), `/usr${file}`])) {
      const r = spawnSync('dpkg', ['-S', name], { encoding: 'utf8' });
      if (r.status === 0) { owner = r.stdout.split(':')[0]; break; }
    }
    assert.ok(owner, `no package holds ${file}`);
    const provides = run('dpkg-query', ['-W', '-f=${Provides}', owner]).split(',').map((p) => p.trim().split(/[ (]/)[0]);
    assert.ok([owner, ...provides].some((p) => names.has(p)), `${lib} (${owner}) is not in Depends: ${depends.join(', ')}`);
  }
  // apt can satisfy it together with the library (a dry run).
  const apt = run('apt-get', ['install', '-s', '-q', edgeDeb, runtimeDeb]);
  assert.match(apt, /^Conf tarnel-edge /m);
});

test('the unit runs tarnel_edge --config /etc/tarnel/edge.toml as tarnel, in the gateway unit\'s sandbox', { skip: noPackage }, () => {
  run('dpkg-deb', ['-x', edgeDeb, path.join(tmp, 'x-unit')]);
  const lines = fs.readFileSync(path.join(tmp, 'x-unit/usr/lib/systemd/system/tarnel-edge.service'), 'utf8').split('\n');
  for (const want of ['ExecStart=/usr/bin/tarnel_edge --config /etc/tarnel/edge.toml', 'StateDirectory=tarnel-edge',
    'KillSignal=SIGTERM', 'Restart=on-failure', 'User=tarnel', 'Group=tarnel', 'Type=exec', 'WantedBy=multi-user.target',
    'DevicePolicy=closed']) {
    assert.ok(lines.includes(want), `unit lacks ${want}`);
  }
  // Every sandbox line of the gateway's unit but its serial ports.
  const gateway = fs.readFileSync(path.join(source, 'packaging/systemd/tarnel-gateway.service.in'), 'utf8').split('\n');
  const sandbox = gateway.slice(gateway.findIndex((l) => l.startsWith('# Sandbox')), gateway.indexOf('[Install]'))
    .filter((l) => l && !l.startsWith('#') && !l.startsWith('DeviceAllow='));
  assert.ok(sandbox.length >= 25, `gateway sandbox: ${sandbox.length} lines`);
  for (const want of sandbox) assert.ok(lines.includes(want), `unit lacks ${want}`);
  assert.ok(!lines.some((l) => /^(DeviceAllow|SupplementaryGroups|AmbientCapabilities=.+|CapabilityBoundingSet=.+)/.test(l)),
    'no devices, groups or capabilities beyond the defaults');
  assert.ok(!lines.some((l) => /^(User|Group)=root$/.test(l)));
  assert.ok(!lines.some((l) => /@[A-Z_]+@/.test(l)), 'every @VARIABLE@ replaced');
});

test('dpkg into a scratch root: the tarnel user, a changed edge.toml kept on reinstall, the state gone on purge', { skip: noPackage }, () => {
  const root = path.join(tmp, 'root');
  for (const d of ['var/lib/dpkg/info', 'var/lib/dpkg/updates', 'var/lib/dpkg/triggers', 'etc']) fs.mkdirSync(path.join(root, d), { recursive: true });
  for (const f of ['var/lib/dpkg/status', 'var/lib/dpkg/available']) fs.writeFileSync(path.join(root, f), '');
  fs.writeFileSync(path.join(root, 'etc/passwd'), 'root:x:0:0:root:/root:/bin/sh\n');
  fs.writeFileSync(path.join(root, 'etc/group'), 'root:x:0:\ndialout:x:20:\n');
  fs.writeFileSync(path.join(root, 'etc/shadow'), 'root:*:19000:0:99999:7:::\n', { mode: 0o600 });
  fs.writeFileSync(path.join(root, 'etc/gshadow'), 'root:*::\ndialout:*::\n', { mode: 0o600 });
  // Maintainer scripts run outside a chroot with DPKG_ROOT set.
  const dpkg = (...args) => run('dpkg', [`--root=${root}`, '--log=/dev/null', '--force-not-root', '--force-script-chrootless',
    '--force-depends', ...args]);
  const status = (p) => run('dpkg-query', [`--root=${root}`, '-W', '-f=${db:Status-Abbrev}', p]);
  const users = () => fs.readFileSync(path.join(root, 'etc/passwd'), 'utf8').split('\n').filter((l) => l.startsWith('tarnel:'));
  const settings = path.join(root, 'etc/tarnel/edge.toml');

  dpkg('-i', runtimeDeb, edgeDeb);
  assert.equal(status('tarnel-edge'), 'ii ');
  const [user] = users();
  assert.equal(users().length, 1);
  const [, , uid, gid, , home, shell] = user.split(':');
  assert.ok(Number(uid) > 0 && Number(uid) < 1000, `system uid: ${user}`);
  assert.equal(shell, '/usr/sbin/nologin');
  assert.equal(home, '/nonexistent');
  assert.ok(fs.readFileSync(path.join(root, 'etc/group'), 'utf8').split('\n').includes(`tarnel:x:${gid}:`), 'its own group');
  // Configured again (as after the gateway's package made the user): one user still.
  run(path.join(root, 'var/lib/dpkg/info/tarnel-edge.postinst'), ['configure', version], { env: { ...process.env, DPKG_ROOT: root } });
  assert.deepEqual(users(), [user]);

  // A local change survives a reinstall.
  fs.appendFileSync(settings, '# changed here\n');
  const changed = fs.readFileSync(settings, 'utf8');
  dpkg('-i', edgeDeb);
  assert.equal(fs.readFileSync(settings, 'utf8'), changed);

  // Remove keeps the settings; purge takes them and the state, not the user.
  fs.mkdirSync(path.join(root, 'var/lib/tarnel-edge'), { recursive: true });
  fs.writeFileSync(path.join(root, 'var/lib/tarnel-edge/state'), '7\n');
  dpkg('-r', 'tarnel-edge');
  assert.ok(!fs.existsSync(path.join(root, 'usr/bin/tarnel_edge')));
  assert.ok(!fs.existsSync(path.join(root, 'usr/lib/systemd/system/tarnel-edge.service')));
  assert.equal(fs.readFileSync(settings, 'utf8'), changed);
  assert.ok(fs.existsSync(path.join(root, 'var/lib/tarnel-edge/state')), 'remove keeps the state');
  dpkg('-P', 'tarnel-edge');
  assert.ok(!fs.existsSync(settings), 'purge takes edge.toml');
  assert.ok(!fs.existsSync(path.join(root, 'var/lib/tarnel-edge')), 'purge takes the state');
  assert.deepEqual(users(), [user]);
});

test('cmake --install: the unit names the prefix\'s paths, and a changed edge.toml is kept', { skip: installBuild ? false : 'no build with tarnel_edge' }, () => {
  const prefix = path.join(tmp, 'prefix');
  const install = (env = {}) => run('cmake', ['--install', installBuild, '--component', 'tarnel-edge', '--prefix', prefix],
    { env: { ...process.env, ...env } });
  install();
  const files = run('find', ['.', '!', '-type', 'd'], { cwd: prefix }).trim().split('\n').sort();
  assert.deepEqual(files, ['./bin/tarnel_edge', './etc/tarnel/edge.toml', './lib/systemd/system/tarnel-edge.service']);
  const unitFile = path.join(prefix, 'lib/systemd/system/tarnel-edge.service');
  const unit = fs.readFileSync(unitFile, 'utf8').split('\n');
  assert.ok(unit.includes(`ExecStart=${prefix}/bin/tarnel_edge --config ${prefix}/etc/tarnel/edge.toml`),
    unit.find((l) => l.startsWith('ExecStart=')));
  const settings = path.join(prefix, 'etc/tarnel/edge.toml');
  assert.equal(fs.statSync(settings).mode & 0o777, 0o644);
  assert.ok(fs.readFileSync(settings).equals(fs.readFileSync(path.join(source, 'examples/edge.toml'))));

  // Installed again: the unchanged file is installed over, a changed one stays.
  assert.match(install(), /(Up-to-date|Installing): .*\/etc\/tarnel\/edge\.toml/);
  fs.writeFileSync(settings, '[gateway]\nurl = "http://127.0.0.1:9700"\n');
  const out = install();
  assert.match(out, /Keeping: .*\/etc\/tarnel\/edge\.toml/);
  assert.equal(fs.readFileSync(settings, 'utf8'), '[gateway]\nurl = "http://127.0.0.1:9700"\n');
  // Likewise below DESTDIR.
  const dest = path.join(tmp, 'dest');
  run('cmake', ['--install', installBuild, '--component', 'tarnel-edge', '--prefix', '/opt/tarnel'], { env: { ...process.env, DESTDIR: dest } });
  const destSettings = path.join(dest, 'etc/opt/tarnel/tarnel/edge.toml');
  assert.ok(fs.existsSync(destSettings), 'for /opt/NAME the settings go below /etc/opt/NAME');
  fs.writeFileSync(destSettings, '# mine\n');
  run('cmake', ['--install', installBuild, '--component', 'tarnel-edge', '--prefix', '/opt/tarnel'], { env: { ...process.env, DESTDIR: dest } });
  assert.equal(fs.readFileSync(destSettings, 'utf8'), '# mine\n');
  assert.ok(fs.readFileSync(path.join(dest, 'opt/tarnel/lib/systemd/system/tarnel-edge.service'), 'utf8')
    .includes('ExecStart=/opt/tarnel/bin/tarnel_edge --config /etc/opt/tarnel/tarnel/edge.toml\n'));

  // systemd's own check of the installed unit, where systemd-analyze exists.
  const analyze = spawnSync('systemd-analyze', ['verify', '--man=no', unitFile], { encoding: 'utf8' });
  if (analyze.error?.code === 'ENOENT') return;
  assert.equal(analyze.status, 0, analyze.stderr);
  assert.equal(analyze.stderr.trim(), '', 'no warnings');
});

// The Kubernetes manifests against the API's own schemas (kubernetes-models, the OpenAPI schemas of
// Kubernetes as JSON schemas), a copy with a fault that they refuse, and what the manifests must say for the
// game: the probes on the metrics port's /healthz and /readyz, the grace above the drain, the budget and the
// Service over the Deployment's pods, the metrics port reachable from outside the container, no password.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { createRequire } from 'node:module';
import { pathToFileURL } from 'node:url';

const source = process.env.MAZE_SOURCE_DIR;
assert.ok(source, 'run through ctest, which sets MAZE_SOURCE_DIR');
const require = createRequire(path.join(source, 'tests/deploy/package.json'));
const YAML = require('yaml');

// The model of a document's kind, from the package's own files (it is ES modules only, and lives in
// tests/deploy/node_modules, out of this file's way).
const models = path.join(source, 'tests/deploy/node_modules/kubernetes-models');
const classes = new Map();
async function load(doc) {
  const [group, version] = doc.apiVersion.includes('/') ? doc.apiVersion.split('/') : [null, doc.apiVersion];
  const key = `${doc.apiVersion}/${doc.kind}`;
  if (!classes.has(key)) {
    const file = path.join(models, ...(group ? [group] : []), version, `${doc.kind}.js`);
    classes.set(key, (await import(pathToFileURL(file)))[doc.kind]);
  }
}
const model = (doc) => new (classes.get(`${doc.apiVersion}/${doc.kind}`))(doc);

const file = path.join(source, 'deploy/kubernetes/maze-server.yaml');
const text = fs.readFileSync(file, 'utf8');
const docs = YAML.parseAllDocuments(text).map((d) => d.toJS()).filter(Boolean);
for (const doc of docs) await load(doc);
for (const doc of docs) model(doc).validate();
const byKind = Object.fromEntries(docs.map((d) => [d.kind, d]));
assert.deepEqual(Object.keys(byKind).sort(), ['Deployment', 'PodDisruptionBudget', 'Service']);

// The validator does refuse what the API would: a grace period as text, a probe without its handler's port.
const broken = [
  (d) => { d.spec.template.spec.terminationGracePeriodSeconds = '45s'; },
  (d) => { delete d.spec.template.spec.containers[0].readinessProbe.httpGet.port; },
  (d) => { delete d.spec.template.spec.containers[0].name; },
];
for (const breakIt of broken) {
  const copy = structuredClone(byKind.Deployment);
  breakIt(copy);
  assert.throws(() => model(copy).validate(), undefined, `accepted: ${breakIt}`);
}

const deploy = byKind.Deployment;
const pod = deploy.spec.template.spec;
const [c] = pod.containers;
const env = Object.fromEntries(c.env.map((e) => [e.name, e.value ?? e.valueFrom]));
const port = (name) => c.ports.find((p) => p.name === name).containerPort;
assert.equal(c.livenessProbe.httpGet.path, '/healthz');
assert.equal(c.readinessProbe.httpGet.path, '/readyz');
assert.equal(c.livenessProbe.httpGet.port, 'metrics');
assert.equal(env.MAZE_METRICS, `0.0.0.0:${port('metrics')}`, 'the probes reach the metrics port');
assert.ok(pod.terminationGracePeriodSeconds >= Number(env.MAZE_DRAIN) + 10, 'the grace outlasts the drain');
assert.deepEqual(env.MAZE_WORLD_PASSWORD, { secretKeyRef: { name: 'maze-world', key: 'password' } });
assert.doesNotMatch(text, /password:\s*\S/i, 'no password in the manifests');
const labels = deploy.spec.template.metadata.labels;
for (const selector of [deploy.spec.selector.matchLabels, byKind.PodDisruptionBudget.spec.selector.matchLabels,
  byKind.Service.spec.selector]) {
  for (const [k, v] of Object.entries(selector)) assert.equal(labels[k], v, `selector ${k}`);
}
assert.equal(byKind.Service.spec.ports.find((p) => p.name === 'game').targetPort, 'game');
assert.equal(port('game'), 50200);
console.log('kubernetes manifests ok');

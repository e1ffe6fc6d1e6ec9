-- A store as drovek built from commit 204e8fd, the version before schedules recorded their namespace,
-- wrote it: its package, installed in a virtual environment of its own, opened a new store where
-- a queue of namespace "ten" registered the schedule "s_ten" and a queue of no namespace "s_none", each
-- `register_periodic(name, "tick", "* * * * * *", args=(owner,))`, and nothing else ran.
-- Its schema "drovek_earlier" dumped with `pg_dump -n drovek_earlier --inserts --no-owner --no-privileges
-- --no-comments` (PostgreSQL 15), less its CREATE SCHEMA and the psql-only \restrict lines: the test
-- loads it into a schema of its own.
--
-- PostgreSQL database dump
--


-- Dumped from database version 15.20 (Debian 15.20-0+deb12u1)
-- Dumped by pg_dump version 15.20 (Debian 15.20-0+deb12u1)

SET statement_timeout = 0;
SET lock_timeout = 0;
SET idle_in_transaction_session_timeout = 0;
SET client_encoding = 'UTF8';
SET standard_conforming_strings = on;
SELECT pg_catalog.set_config('search_path', '', false);
SET check_function_bodies = false;
SET xmloption = content;
SET client_min_messages = warning;
SET row_security = off;

--
-- Name: drovek_earlier; Type: SCHEMA; Schema: -; Owner: -
--



SET default_tablespace = '';

SET default_table_access_method = heap;

--
-- Name: archived_jobs; Type: TABLE; Schema: drovek_earlier; Owner: -
--

CREATE TABLE drovek_earlier.archived_jobs (
    id text NOT NULL,
    queue text DEFAULT 'default'::text NOT NULL,
    task_name text NOT NULL,
    payload bytea NOT NULL,
    status integer DEFAULT 0 NOT NULL,
    priority integer DEFAULT 0 NOT NULL,
    created_at bigint NOT NULL,
    scheduled_at bigint NOT NULL,
    started_at bigint,
    completed_at bigint,
    retry_count integer DEFAULT 0 NOT NULL,
    max_retries integer DEFAULT 3 NOT NULL,
    result bytea,
    error text,
    timeout_ms bigint DEFAULT 300000 NOT NULL,
    unique_key text,
    progress integer,
    metadata text,
    notes text,
    cancel_requested integer DEFAULT 0 NOT NULL,
    expires_at bigint,
    result_ttl_ms bigint,
    namespace text
)
WITH (autovacuum_vacuum_scale_factor='0.02', autovacuum_vacuum_threshold='1000', autovacuum_analyze_scale_factor='0.02');


--
-- Name: circuit_breakers; Type: TABLE; Schema: drovek_earlier; Owner: -
--

CREATE TABLE drovek_earlier.circuit_breakers (
    task_name text NOT NULL,
    state integer DEFAULT 0 NOT NULL,
    failure_count integer DEFAULT 0 NOT NULL,
    last_failure_at bigint,
    opened_at bigint,
    half_open_at bigint,
    threshold integer DEFAULT 5 NOT NULL,
    window_ms bigint DEFAULT 60000 NOT NULL,
    cooldown_ms bigint DEFAULT 300000 NOT NULL,
    half_open_max_probes integer DEFAULT 5 NOT NULL,
    half_open_success_rate double precision DEFAULT 0.8 NOT NULL,
    half_open_probe_count integer DEFAULT 0 NOT NULL,
    half_open_success_count integer DEFAULT 0 NOT NULL,
    half_open_failure_count integer DEFAULT 0 NOT NULL
);


--
-- Name: dashboard_settings; Type: TABLE; Schema: drovek_earlier; Owner: -
--

CREATE TABLE drovek_earlier.dashboard_settings (
    key text NOT NULL,
    value text NOT NULL,
    updated_at bigint NOT NULL
);


--
-- Name: dead_letter; Type: TABLE; Schema: drovek_earlier; Owner: -
--

CREATE TABLE drovek_earlier.dead_letter (
    id text NOT NULL,
    original_job_id text NOT NULL,
    queue text NOT NULL,
    task_name text NOT NULL,
    payload bytea NOT NULL,
    error text,
    retry_count integer NOT NULL,
    failed_at bigint NOT NULL,
    metadata text,
    notes text,
    priority integer DEFAULT 0 NOT NULL,
    max_retries integer DEFAULT 3 NOT NULL,
    timeout_ms bigint DEFAULT 300000 NOT NULL,
    result_ttl_ms bigint,
    namespace text,
    dlq_retry_count integer DEFAULT 0 NOT NULL,
    topic text,
    subscription_name text
)
WITH (autovacuum_vacuum_scale_factor='0.02', autovacuum_vacuum_threshold='1000', autovacuum_analyze_scale_factor='0.02');


--
-- Name: distributed_locks; Type: TABLE; Schema: drovek_earlier; Owner: -
--

CREATE TABLE drovek_earlier.distributed_locks (
    lock_name text NOT NULL,
    owner_id text NOT NULL,
    acquired_at bigint NOT NULL,
    expires_at bigint NOT NULL
);


--
-- Name: execution_claims; Type: TABLE; Schema: drovek_earlier; Owner: -
--

CREATE TABLE drovek_earlier.execution_claims (
    job_id text NOT NULL,
    worker_id text NOT NULL,
    claimed_at bigint NOT NULL
);


--
-- Name: job_dependencies; Type: TABLE; Schema: drovek_earlier; Owner: -
--

CREATE TABLE drovek_earlier.job_dependencies (
    id text NOT NULL,
    job_id text NOT NULL,
    depends_on_job_id text NOT NULL
);


--
-- Name: job_errors; Type: TABLE; Schema: drovek_earlier; Owner: -
--

CREATE TABLE drovek_earlier.job_errors (
    id text NOT NULL,
    job_id text NOT NULL,
    attempt integer NOT NULL,
    error text NOT NULL,
    failed_at bigint NOT NULL
)
WITH (autovacuum_vacuum_scale_factor='0.02', autovacuum_vacuum_threshold='1000', autovacuum_analyze_scale_factor='0.02');


--
-- Name: jobs; Type: TABLE; Schema: drovek_earlier; Owner: -
--

CREATE TABLE drovek_earlier.jobs (
    id text NOT NULL,
    queue text DEFAULT 'default'::text NOT NULL,
    task_name text NOT NULL,
    payload bytea NOT NULL,
    status integer DEFAULT 0 NOT NULL,
    priority integer DEFAULT 0 NOT NULL,
    created_at bigint NOT NULL,
    scheduled_at bigint NOT NULL,
    started_at bigint,
    completed_at bigint,
    retry_count integer DEFAULT 0 NOT NULL,
    max_retries integer DEFAULT 3 NOT NULL,
    result bytea,
    error text,
    timeout_ms bigint DEFAULT 300000 NOT NULL,
    unique_key text,
    progress integer,
    metadata text,
    notes text,
    cancel_requested integer DEFAULT 0 NOT NULL,
    expires_at bigint,
    result_ttl_ms bigint,
    has_deps boolean DEFAULT false NOT NULL,
    namespace text,
    topic text,
    subscription_name text,
    debounce_key text,
    awaiting_deps integer DEFAULT 0 NOT NULL
)
WITH (fillfactor='85', autovacuum_vacuum_scale_factor='0.02', autovacuum_vacuum_threshold='1000', autovacuum_analyze_scale_factor='0.02');


--
-- Name: periodic_tasks; Type: TABLE; Schema: drovek_earlier; Owner: -
--

CREATE TABLE drovek_earlier.periodic_tasks (
    name text NOT NULL,
    task_name text NOT NULL,
    cron_expr text NOT NULL,
    args bytea,
    kwargs bytea,
    queue text DEFAULT 'default'::text NOT NULL,
    enabled boolean DEFAULT true NOT NULL,
    last_run bigint,
    next_run bigint NOT NULL,
    timezone text
);


--
-- Name: queue_state; Type: TABLE; Schema: drovek_earlier; Owner: -
--

CREATE TABLE drovek_earlier.queue_state (
    queue_name text NOT NULL,
    paused boolean DEFAULT false NOT NULL,
    paused_at bigint
);


--
-- Name: rate_limits; Type: TABLE; Schema: drovek_earlier; Owner: -
--

CREATE TABLE drovek_earlier.rate_limits (
    key text NOT NULL,
    tokens double precision NOT NULL,
    max_tokens double precision NOT NULL,
    refill_rate double precision NOT NULL,
    last_refill bigint NOT NULL
);


--
-- Name: replay_history; Type: TABLE; Schema: drovek_earlier; Owner: -
--

CREATE TABLE drovek_earlier.replay_history (
    id text NOT NULL,
    original_job_id text NOT NULL,
    replay_job_id text NOT NULL,
    replayed_at bigint NOT NULL,
    original_result bytea,
    replay_result bytea,
    original_error text,
    replay_error text
);


--
-- Name: schema_migrations; Type: TABLE; Schema: drovek_earlier; Owner: -
--

CREATE TABLE drovek_earlier.schema_migrations (
    version text NOT NULL,
    applied_at bigint NOT NULL
);


--
-- Name: task_logs; Type: TABLE; Schema: drovek_earlier; Owner: -
--

CREATE TABLE drovek_earlier.task_logs (
    id text NOT NULL,
    job_id text NOT NULL,
    task_name text NOT NULL,
    level text DEFAULT 'info'::text NOT NULL,
    message text NOT NULL,
    extra text,
    logged_at bigint NOT NULL,
    namespace text
)
WITH (autovacuum_vacuum_scale_factor='0.02', autovacuum_vacuum_threshold='1000', autovacuum_analyze_scale_factor='0.02');


--
-- Name: task_metrics; Type: TABLE; Schema: drovek_earlier; Owner: -
--

CREATE TABLE drovek_earlier.task_metrics (
    id text NOT NULL,
    task_name text NOT NULL,
    job_id text NOT NULL,
    wall_time_ns bigint NOT NULL,
    memory_bytes bigint DEFAULT 0 NOT NULL,
    succeeded boolean DEFAULT true NOT NULL,
    recorded_at bigint NOT NULL,
    namespace text
)
WITH (autovacuum_vacuum_scale_factor='0.02', autovacuum_vacuum_threshold='1000', autovacuum_analyze_scale_factor='0.02');


--
-- Name: topic_deliveries; Type: TABLE; Schema: drovek_earlier; Owner: -
--

CREATE TABLE drovek_earlier.topic_deliveries (
    topic text NOT NULL,
    subscription_name text NOT NULL,
    message_id text NOT NULL,
    acked boolean DEFAULT false NOT NULL,
    attempts integer DEFAULT 0 NOT NULL,
    lease_expires_at bigint DEFAULT 0 NOT NULL,
    delivered_at bigint DEFAULT 0 NOT NULL
);


--
-- Name: topic_messages; Type: TABLE; Schema: drovek_earlier; Owner: -
--

CREATE TABLE drovek_earlier.topic_messages (
    id text NOT NULL,
    topic text NOT NULL,
    payload bytea NOT NULL,
    metadata text,
    notes text,
    created_at bigint NOT NULL,
    expires_at bigint
);


--
-- Name: topic_subscriptions; Type: TABLE; Schema: drovek_earlier; Owner: -
--

CREATE TABLE drovek_earlier.topic_subscriptions (
    topic text NOT NULL,
    subscription_name text NOT NULL,
    task_name text NOT NULL,
    queue text DEFAULT 'default'::text NOT NULL,
    active boolean DEFAULT true NOT NULL,
    durable boolean DEFAULT true NOT NULL,
    owner_worker_id text,
    created_at bigint NOT NULL,
    priority integer,
    max_retries integer,
    timeout_ms bigint,
    mode text DEFAULT 'fanout'::text NOT NULL,
    cursor text
);


--
-- Name: topics; Type: TABLE; Schema: drovek_earlier; Owner: -
--

CREATE TABLE drovek_earlier.topics (
    name text NOT NULL,
    mode text DEFAULT 'log'::text NOT NULL,
    retention_ms bigint,
    created_at bigint NOT NULL
);


--
-- Name: workers; Type: TABLE; Schema: drovek_earlier; Owner: -
--

CREATE TABLE drovek_earlier.workers (
    worker_id text NOT NULL,
    last_heartbeat bigint NOT NULL,
    queues text DEFAULT 'default'::text NOT NULL,
    status text DEFAULT 'active'::text NOT NULL,
    tags text,
    resources text,
    resource_health text,
    threads integer DEFAULT 0 NOT NULL,
    started_at bigint,
    hostname text,
    pid integer,
    pool_type text,
    sdk text,
    sdk_version text,
    instance text
)
WITH (fillfactor='70');


--
-- Data for Name: archived_jobs; Type: TABLE DATA; Schema: drovek_earlier; Owner: -
--



--
-- Data for Name: circuit_breakers; Type: TABLE DATA; Schema: drovek_earlier; Owner: -
--



--
-- Data for Name: dashboard_settings; Type: TABLE DATA; Schema: drovek_earlier; Owner: -
--



--
-- Data for Name: dead_letter; Type: TABLE DATA; Schema: drovek_earlier; Owner: -
--



--
-- Data for Name: distributed_locks; Type: TABLE DATA; Schema: drovek_earlier; Owner: -
--



--
-- Data for Name: execution_claims; Type: TABLE DATA; Schema: drovek_earlier; Owner: -
--



--
-- Data for Name: job_dependencies; Type: TABLE DATA; Schema: drovek_earlier; Owner: -
--



--
-- Data for Name: job_errors; Type: TABLE DATA; Schema: drovek_earlier; Owner: -
--



--
-- Data for Name: jobs; Type: TABLE DATA; Schema: drovek_earlier; Owner: -
--



--
-- Data for Name: periodic_tasks; Type: TABLE DATA; Schema: drovek_earlier; Owner: -
--

INSERT INTO drovek_earlier.periodic_tasks VALUES ('s_ten', 'tick', '* * * * * *', '\x8005950d000000000000008c0374656e9485947d9486942e', NULL, 'default', true, NULL, 1797321294000, NULL);
INSERT INTO drovek_earlier.periodic_tasks VALUES ('s_none', 'tick', '* * * * * *', '\x8005950e000000000000008c046e6f6e659485947d9486942e', NULL, 'default', true, NULL, 1797321294000, NULL);


--
-- Data for Name: queue_state; Type: TABLE DATA; Schema: drovek_earlier; Owner: -
--



--
-- Data for Name: rate_limits; Type: TABLE DATA; Schema: drovek_earlier; Owner: -
--



--
-- Data for Name: replay_history; Type: TABLE DATA; Schema: drovek_earlier; Owner: -
--



--
-- Data for Name: schema_migrations; Type: TABLE DATA; Schema: drovek_earlier; Owner: -
--

INSERT INTO drovek_earlier.schema_migrations VALUES ('0001_initial', 1797321293013);
INSERT INTO drovek_earlier.schema_migrations VALUES ('0002_scaling_indexes', 1797321293030);
INSERT INTO drovek_earlier.schema_migrations VALUES ('0003_retention_indexes', 1797321293044);
INSERT INTO drovek_earlier.schema_migrations VALUES ('0004_postgres_tuning', 1797321293055);
INSERT INTO drovek_earlier.schema_migrations VALUES ('0005_topic_messages', 1797321293078);
INSERT INTO drovek_earlier.schema_migrations VALUES ('0006_topics', 1797321293089);
INSERT INTO drovek_earlier.schema_migrations VALUES ('0007_topic_deliveries', 1797321293099);
INSERT INTO drovek_earlier.schema_migrations VALUES ('0008_observability_namespace', 1797321293120);
INSERT INTO drovek_earlier.schema_migrations VALUES ('0009_worker_sdk', 1797321293130);
INSERT INTO drovek_earlier.schema_migrations VALUES ('0010_debounce', 1797321293137);
INSERT INTO drovek_earlier.schema_migrations VALUES ('0011_claim_order_index', 1797321293145);
INSERT INTO drovek_earlier.schema_migrations VALUES ('0012_dependency_wait', 1797321293165);
INSERT INTO drovek_earlier.schema_migrations VALUES ('0013_worker_instance', 1797321293179);
INSERT INTO drovek_earlier.schema_migrations VALUES ('0014_claim_ready_indexes', 1797321293202);
INSERT INTO drovek_earlier.schema_migrations VALUES ('0015_periodic_next_run_index', 1797321293213);


--
-- Data for Name: task_logs; Type: TABLE DATA; Schema: drovek_earlier; Owner: -
--



--
-- Data for Name: task_metrics; Type: TABLE DATA; Schema: drovek_earlier; Owner: -
--



--
-- Data for Name: topic_deliveries; Type: TABLE DATA; Schema: drovek_earlier; Owner: -
--



--
-- Data for Name: topic_messages; Type: TABLE DATA; Schema: drovek_earlier; Owner: -
--



--
-- Data for Name: topic_subscriptions; Type: TABLE DATA; Schema: drovek_earlier; Owner: -
--



--
-- Data for Name: topics; Type: TABLE DATA; Schema: drovek_earlier; Owner: -
--



--
-- Data for Name: workers; Type: TABLE DATA; Schema: drovek_earlier; Owner: -
--



--
-- Name: archived_jobs archived_jobs_pkey; Type: CONSTRAINT; Schema: drovek_earlier; Owner: -
--

ALTER TABLE ONLY drovek_earlier.archived_jobs
    ADD CONSTRAINT archived_jobs_pkey PRIMARY KEY (id);


--
-- Name: circuit_breakers circuit_breakers_pkey; Type: CONSTRAINT; Schema: drovek_earlier; Owner: -
--

ALTER TABLE ONLY drovek_earlier.circuit_breakers
    ADD CONSTRAINT circuit_breakers_pkey PRIMARY KEY (task_name);


--
-- Name: dashboard_settings dashboard_settings_pkey; Type: CONSTRAINT; Schema: drovek_earlier; Owner: -
--

ALTER TABLE ONLY drovek_earlier.dashboard_settings
    ADD CONSTRAINT dashboard_settings_pkey PRIMARY KEY (key);


--
-- Name: dead_letter dead_letter_pkey; Type: CONSTRAINT; Schema: drovek_earlier; Owner: -
--

ALTER TABLE ONLY drovek_earlier.dead_letter
    ADD CONSTRAINT dead_letter_pkey PRIMARY KEY (id);


--
-- Name: distributed_locks distributed_locks_pkey; Type: CONSTRAINT; Schema: drovek_earlier; Owner: -
--

ALTER TABLE ONLY drovek_earlier.distributed_locks
    ADD CONSTRAINT distributed_locks_pkey PRIMARY KEY (lock_name);


--
-- Name: execution_claims execution_claims_pkey; Type: CONSTRAINT; Schema: drovek_earlier; Owner: -
--

ALTER TABLE ONLY drovek_earlier.execution_claims
    ADD CONSTRAINT execution_claims_pkey PRIMARY KEY (job_id);


--
-- Name: job_dependencies job_dependencies_pkey; Type: CONSTRAINT; Schema: drovek_earlier; Owner: -
--

ALTER TABLE ONLY drovek_earlier.job_dependencies
    ADD CONSTRAINT job_dependencies_pkey PRIMARY KEY (id);


--
-- Name: job_errors job_errors_pkey; Type: CONSTRAINT; Schema: drovek_earlier; Owner: -
--

ALTER TABLE ONLY drovek_earlier.job_errors
    ADD CONSTRAINT job_errors_pkey PRIMARY KEY (id);


--
-- Name: jobs jobs_pkey; Type: CONSTRAINT; Schema: drovek_earlier; Owner: -
--

ALTER TABLE ONLY drovek_earlier.jobs
    ADD CONSTRAINT jobs_pkey PRIMARY KEY (id);


--
-- Name: periodic_tasks periodic_tasks_pkey; Type: CONSTRAINT; Schema: drovek_earlier; Owner: -
--

ALTER TABLE ONLY drovek_earlier.periodic_tasks
    ADD CONSTRAINT periodic_tasks_pkey PRIMARY KEY (name);


--
-- Name: queue_state queue_state_pkey; Type: CONSTRAINT; Schema: drovek_earlier; Owner: -
--

ALTER TABLE ONLY drovek_earlier.queue_state
    ADD CONSTRAINT queue_state_pkey PRIMARY KEY (queue_name);


--
-- Name: rate_limits rate_limits_pkey; Type: CONSTRAINT; Schema: drovek_earlier; Owner: -
--

ALTER TABLE ONLY drovek_earlier.rate_limits
    ADD CONSTRAINT rate_limits_pkey PRIMARY KEY (key);


--
-- Name: replay_history replay_history_pkey; Type: CONSTRAINT; Schema: drovek_earlier; Owner: -
--

ALTER TABLE ONLY drovek_earlier.replay_history
    ADD CONSTRAINT replay_history_pkey PRIMARY KEY (id);


--
-- Name: schema_migrations schema_migrations_pkey; Type: CONSTRAINT; Schema: drovek_earlier; Owner: -
--

ALTER TABLE ONLY drovek_earlier.schema_migrations
    ADD CONSTRAINT schema_migrations_pkey PRIMARY KEY (version);


--
-- Name: task_logs task_logs_pkey; Type: CONSTRAINT; Schema: drovek_earlier; Owner: -
--

ALTER TABLE ONLY drovek_earlier.task_logs
    ADD CONSTRAINT task_logs_pkey PRIMARY KEY (id);


--
-- Name: task_metrics task_metrics_pkey; Type: CONSTRAINT; Schema: drovek_earlier; Owner: -
--

ALTER TABLE ONLY drovek_earlier.task_metrics
    ADD CONSTRAINT task_metrics_pkey PRIMARY KEY (id);


--
-- Name: topic_deliveries topic_deliveries_pkey; Type: CONSTRAINT; Schema: drovek_earlier; Owner: -
--

ALTER TABLE ONLY drovek_earlier.topic_deliveries
    ADD CONSTRAINT topic_deliveries_pkey PRIMARY KEY (topic, subscription_name, message_id);


--
-- Name: topic_messages topic_messages_pkey; Type: CONSTRAINT; Schema: drovek_earlier; Owner: -
--

ALTER TABLE ONLY drovek_earlier.topic_messages
    ADD CONSTRAINT topic_messages_pkey PRIMARY KEY (id);


--
-- Name: topic_subscriptions topic_subscriptions_pkey; Type: CONSTRAINT; Schema: drovek_earlier; Owner: -
--

ALTER TABLE ONLY drovek_earlier.topic_subscriptions
    ADD CONSTRAINT topic_subscriptions_pkey PRIMARY KEY (topic, subscription_name);


--
-- Name: topics topics_pkey; Type: CONSTRAINT; Schema: drovek_earlier; Owner: -
--

ALTER TABLE ONLY drovek_earlier.topics
    ADD CONSTRAINT topics_pkey PRIMARY KEY (name);


--
-- Name: workers workers_pkey; Type: CONSTRAINT; Schema: drovek_earlier; Owner: -
--

ALTER TABLE ONLY drovek_earlier.workers
    ADD CONSTRAINT workers_pkey PRIMARY KEY (worker_id);


--
-- Name: idx_archived_jobs_completed; Type: INDEX; Schema: drovek_earlier; Owner: -
--

CREATE INDEX idx_archived_jobs_completed ON drovek_earlier.archived_jobs USING btree (completed_at);


--
-- Name: idx_archived_jobs_created_at; Type: INDEX; Schema: drovek_earlier; Owner: -
--

CREATE INDEX idx_archived_jobs_created_at ON drovek_earlier.archived_jobs USING btree (created_at);


--
-- Name: idx_archived_jobs_namespace; Type: INDEX; Schema: drovek_earlier; Owner: -
--

CREATE INDEX idx_archived_jobs_namespace ON drovek_earlier.archived_jobs USING btree (namespace);


--
-- Name: idx_archived_jobs_queue_status; Type: INDEX; Schema: drovek_earlier; Owner: -
--

CREATE INDEX idx_archived_jobs_queue_status ON drovek_earlier.archived_jobs USING btree (queue, status);


--
-- Name: idx_archived_jobs_status; Type: INDEX; Schema: drovek_earlier; Owner: -
--

CREATE INDEX idx_archived_jobs_status ON drovek_earlier.archived_jobs USING btree (status);


--
-- Name: idx_archived_jobs_ttl; Type: INDEX; Schema: drovek_earlier; Owner: -
--

CREATE INDEX idx_archived_jobs_ttl ON drovek_earlier.archived_jobs USING btree (completed_at) WHERE (result_ttl_ms IS NOT NULL);


--
-- Name: idx_dead_letter_failed_at; Type: INDEX; Schema: drovek_earlier; Owner: -
--

CREATE INDEX idx_dead_letter_failed_at ON drovek_earlier.dead_letter USING btree (failed_at);


--
-- Name: idx_dead_letter_namespace; Type: INDEX; Schema: drovek_earlier; Owner: -
--

CREATE INDEX idx_dead_letter_namespace ON drovek_earlier.dead_letter USING btree (namespace);


--
-- Name: idx_dead_letter_subscription; Type: INDEX; Schema: drovek_earlier; Owner: -
--

CREATE INDEX idx_dead_letter_subscription ON drovek_earlier.dead_letter USING btree (topic, subscription_name) WHERE (subscription_name IS NOT NULL);


--
-- Name: idx_dead_letter_task; Type: INDEX; Schema: drovek_earlier; Owner: -
--

CREATE INDEX idx_dead_letter_task ON drovek_earlier.dead_letter USING btree (task_name);


--
-- Name: idx_dead_letter_ttl; Type: INDEX; Schema: drovek_earlier; Owner: -
--

CREATE INDEX idx_dead_letter_ttl ON drovek_earlier.dead_letter USING btree (failed_at) WHERE (result_ttl_ms IS NOT NULL);


--
-- Name: idx_distributed_locks_expires; Type: INDEX; Schema: drovek_earlier; Owner: -
--

CREATE INDEX idx_distributed_locks_expires ON drovek_earlier.distributed_locks USING btree (expires_at);


--
-- Name: idx_execution_claims_claimed; Type: INDEX; Schema: drovek_earlier; Owner: -
--

CREATE INDEX idx_execution_claims_claimed ON drovek_earlier.execution_claims USING btree (claimed_at);


--
-- Name: idx_job_deps_depends_on; Type: INDEX; Schema: drovek_earlier; Owner: -
--

CREATE INDEX idx_job_deps_depends_on ON drovek_earlier.job_dependencies USING btree (depends_on_job_id);


--
-- Name: idx_job_deps_job_id; Type: INDEX; Schema: drovek_earlier; Owner: -
--

CREATE INDEX idx_job_deps_job_id ON drovek_earlier.job_dependencies USING btree (job_id);


--
-- Name: idx_job_errors_failed_at; Type: INDEX; Schema: drovek_earlier; Owner: -
--

CREATE INDEX idx_job_errors_failed_at ON drovek_earlier.job_errors USING btree (failed_at);


--
-- Name: idx_job_errors_job_id; Type: INDEX; Schema: drovek_earlier; Owner: -
--

CREATE INDEX idx_job_errors_job_id ON drovek_earlier.job_errors USING btree (job_id);


--
-- Name: idx_jobs_claim_ready; Type: INDEX; Schema: drovek_earlier; Owner: -
--

CREATE INDEX idx_jobs_claim_ready ON drovek_earlier.jobs USING btree (queue, priority DESC, scheduled_at, id) WHERE ((status = 0) AND (awaiting_deps = 0) AND (namespace IS NULL));


--
-- Name: idx_jobs_claim_ready_namespace; Type: INDEX; Schema: drovek_earlier; Owner: -
--

CREATE INDEX idx_jobs_claim_ready_namespace ON drovek_earlier.jobs USING btree (namespace, queue, priority DESC, scheduled_at, id) WHERE ((status = 0) AND (awaiting_deps = 0) AND (namespace IS NOT NULL));


--
-- Name: idx_jobs_created_at; Type: INDEX; Schema: drovek_earlier; Owner: -
--

CREATE INDEX idx_jobs_created_at ON drovek_earlier.jobs USING btree (created_at);


--
-- Name: idx_jobs_debounce_key; Type: INDEX; Schema: drovek_earlier; Owner: -
--

CREATE INDEX idx_jobs_debounce_key ON drovek_earlier.jobs USING btree (namespace, debounce_key) WHERE ((debounce_key IS NOT NULL) AND (status = 0));


--
-- Name: idx_jobs_dequeue; Type: INDEX; Schema: drovek_earlier; Owner: -
--

CREATE INDEX idx_jobs_dequeue ON drovek_earlier.jobs USING btree (queue, status, awaiting_deps, priority DESC, scheduled_at, id);


--
-- Name: idx_jobs_expires_at; Type: INDEX; Schema: drovek_earlier; Owner: -
--

CREATE INDEX idx_jobs_expires_at ON drovek_earlier.jobs USING btree (expires_at) WHERE (expires_at IS NOT NULL);


--
-- Name: idx_jobs_namespace; Type: INDEX; Schema: drovek_earlier; Owner: -
--

CREATE INDEX idx_jobs_namespace ON drovek_earlier.jobs USING btree (namespace) WHERE (namespace IS NOT NULL);


--
-- Name: idx_jobs_status; Type: INDEX; Schema: drovek_earlier; Owner: -
--

CREATE INDEX idx_jobs_status ON drovek_earlier.jobs USING btree (status);


--
-- Name: idx_jobs_subscription_status; Type: INDEX; Schema: drovek_earlier; Owner: -
--

CREATE INDEX idx_jobs_subscription_status ON drovek_earlier.jobs USING btree (topic, subscription_name, status) WHERE (subscription_name IS NOT NULL);


--
-- Name: idx_jobs_task_status; Type: INDEX; Schema: drovek_earlier; Owner: -
--

CREATE INDEX idx_jobs_task_status ON drovek_earlier.jobs USING btree (task_name, status);


--
-- Name: idx_jobs_unique_key; Type: INDEX; Schema: drovek_earlier; Owner: -
--

CREATE UNIQUE INDEX idx_jobs_unique_key ON drovek_earlier.jobs USING btree (unique_key) WHERE ((unique_key IS NOT NULL) AND (status = ANY (ARRAY[0, 1])));


--
-- Name: idx_periodic_tasks_next_run; Type: INDEX; Schema: drovek_earlier; Owner: -
--

CREATE INDEX idx_periodic_tasks_next_run ON drovek_earlier.periodic_tasks USING btree (enabled, next_run);


--
-- Name: idx_replay_original; Type: INDEX; Schema: drovek_earlier; Owner: -
--

CREATE INDEX idx_replay_original ON drovek_earlier.replay_history USING btree (original_job_id);


--
-- Name: idx_task_logs_job_id; Type: INDEX; Schema: drovek_earlier; Owner: -
--

CREATE INDEX idx_task_logs_job_id ON drovek_earlier.task_logs USING btree (job_id);


--
-- Name: idx_task_logs_namespace_logged_at; Type: INDEX; Schema: drovek_earlier; Owner: -
--

CREATE INDEX idx_task_logs_namespace_logged_at ON drovek_earlier.task_logs USING btree (namespace, logged_at);


--
-- Name: idx_task_logs_recorded; Type: INDEX; Schema: drovek_earlier; Owner: -
--

CREATE INDEX idx_task_logs_recorded ON drovek_earlier.task_logs USING btree (logged_at);


--
-- Name: idx_task_metrics_namespace_recorded_at; Type: INDEX; Schema: drovek_earlier; Owner: -
--

CREATE INDEX idx_task_metrics_namespace_recorded_at ON drovek_earlier.task_metrics USING btree (namespace, recorded_at);


--
-- Name: idx_task_metrics_recorded_at; Type: INDEX; Schema: drovek_earlier; Owner: -
--

CREATE INDEX idx_task_metrics_recorded_at ON drovek_earlier.task_metrics USING btree (recorded_at);


--
-- Name: idx_task_metrics_task_name; Type: INDEX; Schema: drovek_earlier; Owner: -
--

CREATE INDEX idx_task_metrics_task_name ON drovek_earlier.task_metrics USING btree (task_name);


--
-- Name: idx_topic_deliveries_sub_lease; Type: INDEX; Schema: drovek_earlier; Owner: -
--

CREATE INDEX idx_topic_deliveries_sub_lease ON drovek_earlier.topic_deliveries USING btree (topic, subscription_name, lease_expires_at);


--
-- Name: idx_topic_messages_expires_at; Type: INDEX; Schema: drovek_earlier; Owner: -
--

CREATE INDEX idx_topic_messages_expires_at ON drovek_earlier.topic_messages USING btree (expires_at);


--
-- Name: idx_topic_messages_topic_id; Type: INDEX; Schema: drovek_earlier; Owner: -
--

CREATE INDEX idx_topic_messages_topic_id ON drovek_earlier.topic_messages USING btree (topic, id);


--
-- Name: idx_topic_subs_owner; Type: INDEX; Schema: drovek_earlier; Owner: -
--

CREATE INDEX idx_topic_subs_owner ON drovek_earlier.topic_subscriptions USING btree (owner_worker_id) WHERE (owner_worker_id IS NOT NULL);


--
-- Name: idx_workers_last_heartbeat; Type: INDEX; Schema: drovek_earlier; Owner: -
--

CREATE INDEX idx_workers_last_heartbeat ON drovek_earlier.workers USING btree (last_heartbeat);


--
-- PostgreSQL database dump complete
--




hv01u1” (2€íÇ±€œœ9:o
-
xx (2x:x@JxPXbxjxrxx€Šx'
xx (2x:xBxJxRxZxbxhpx *x2x:xBxJxPXB
xx"x*€íÇ±€œœ9JRF
x
xx (0:x@x"

xx *
xx"x*x2
xx:x@HZxbxjxrxz«{"name":"x","vmId":"x","powerState":"x","managed":true,"clustered":true,"guestOS":"x","ipAddress":"x","config":{"processorCount":1,"memoryStartupBytes":1,"dynamicMemory":true,"minBytes":1,"maxBytes":1,"generation":1,"disks":[{"path":"x","sizeBytes":1,"dynamic":true}],"networkAdapters":[{"name":"x","switchName":"x","vlanID":1,"dvportName":"x","macAddress":"x"}],"integrationServices":[{"name":"x","enabled":true}]},"replication":{"mode":"x","state":"x","health":"x","primaryServer":"x","replicaServer":"x","lastReplicationTime":"x","frequencySeconds":2}}€Š
x"x*x2€íÇ±€œœ9’4
xx"	
x (2
x"x(08BxH:xBxHš
xx"x(2x:xBxJxRx²xºxÂxÊ4
xxx"x(08@HPZx`jxx"x(px‚xÒ
x€íÇ±€œœ9 *xÚ“{"migration":"x","jobId":"x","inProgress":true,"final":true,"sourcePoweredOff":true,"fullRead":true,"disks":[{"key":1,"label":"x","sourcePath":"x","destPath":"x","sizeBytes":1,"copiedBytes":1,"nextChangeId":"x"}],"copiedBytes":1,"startedAt":"2024-05-01T10:00:00.12+02:00","finishedAt":"2024-05-01T10:00:00.12+02:00","retriedAt":"2024-05-00T::101000.12+02:00","retriedBy":"x","error":"x","cbtReset":true}"clu1*ïx *
xx"x*€íÇ±€œœ92
xxx"x*	
xxx:
xxx"x*x2x8@JxB	
xxxJ	
xxxR
x"x*x08@HRxX`Z
xxx"x(bxx"xj	
xxxpx‚4
xx"	
x (2
x"x(08BxH:xBxHà2»
web01± (0:
xx"x*€í±Çœ€œ9BabJxRxZxbxj&
xxx"2024-05-01T10:00:00+02:00(r°{"processorCount":1,"memoryStartupBytes":1,"dynamicMemor:ryt"ue,"minBytes":1,"maxBytes":1,"generation":1,"disks":[{"path":"x","sizeBytes":1,"dynamic":true}],"networkAdapters":[{"name":"x","switchName":"x","vlanID":1,"dvportName":"x","macAddress":"x"}],"integrationServices":[{"name":"x","enabled":true}]}z
xxx"x*x2x8€Šx’x˜